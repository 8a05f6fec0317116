/**
 * @file src/stream/rtsp_message.h
 * @brief The text form of one RTSP message: parsing received text into a
 *        message record and writing a record back out as text.
 *
 * Plain records and free functions with no shared state; any thread may use
 * them. Nothing here knows of sockets, encryption or commands.
 */
#pragma once

#include <cstdint>
#include <memory>

/** Record ownership bits of `_RTSP_MESSAGE::flags`. */
inline constexpr std::uint8_t FLAG_ALLOCATED_MESSAGE_BUFFER = 0x2;
inline constexpr std::uint8_t FLAG_ALLOCATED_OPTION_ITEMS = 0x4;
inline constexpr std::uint8_t FLAG_ALLOCATED_PAYLOAD = 0x8;
/** Option-node bit: the node owns its `name` and `content`. */
inline constexpr std::uint8_t FLAG_ALLOCATED_OPTION_FIELDS = 0x1;

inline constexpr std::uint8_t TYPE_REQUEST = 0;
inline constexpr std::uint8_t TYPE_RESPONSE = 1;

/** Parse results besides 0. */
inline constexpr int RTSP_ERROR_NO_MEMORY = -1;
inline constexpr int RTSP_ERROR_MALFORMED = -2;

/** One header line; a node of a singly linked list. */
typedef struct _OPTION_ITEM {
  std::uint8_t flags;
  char *name;
  char *content;
  struct _OPTION_ITEM *next;
} OPTION_ITEM, *POPTION_ITEM;

using rtsp_option_t = OPTION_ITEM;

/**
 * One RTSP message. A parsed one owns its buffer and option nodes (`flags`
 * 6), and every string and the payload point into the buffer; a record built
 * for an answer (`flags` 0) borrows its options and payload from the caller.
 */
typedef struct _RTSP_MESSAGE {
  std::uint8_t type;
  std::uint8_t flags;
  int sequence_number;
  char *protocol;
  POPTION_ITEM options;
  char *payload;
  int payload_length;
  char *message_buffer;

  union {
    struct {
      char *command;
      char *target;
    } request;

    struct {
      char *status_text;
      int status_code;
    } response;
  } message;
} RTSP_MESSAGE, *PRTSP_MESSAGE;

/**
 * @brief Parse exactly `length` bytes (no NUL needed) into `msg`.
 * @return 0; `RTSP_ERROR_NO_MEMORY`; or `RTSP_ERROR_MALFORMED`. `msg` is
 *         written only on success; a failure releases what it allocated.
 */
int rtsp_parse_message(PRTSP_MESSAGE msg, const char *text, int length);

/** Fill every field of `msg` as a response (`type` 1); allocates nothing. */
void rtsp_init_response(PRTSP_MESSAGE msg, char *message_buffer, std::uint8_t flags, char *protocol, int status_code, char *status_text, int sequence_number, POPTION_ITEM options, char *payload, int payload_length);

/** The content of the first option named exactly `name` (case matters), or null. */
char *rtsp_find_option(POPTION_ITEM options, const char *name);

/** Release every node of a list, and a node's strings where its flags say it owns them. */
void rtsp_free_options(POPTION_ITEM options);

/**
 * @brief The message as text: start line, option lines, blank line, payload.
 * @return A `malloc`ed buffer the caller frees, with its byte count (no
 *         terminating NUL counted) in `length`; null when memory runs out.
 */
char *rtsp_serialize_message(PRTSP_MESSAGE msg, int *length);

/** Release what `msg->flags` says the record owns; the record itself stays. */
void rtsp_free_message_fields(PRTSP_MESSAGE msg);

namespace rtsp_stream {
  /** Releases the fields a record owns, then the `malloc`ed record; nothing for null. */
  void free_msg(PRTSP_MESSAGE msg);

  struct msg_deleter_t {
    void operator()(PRTSP_MESSAGE msg) const {
      free_msg(msg);
    }
  };

  /** The unique owner of one `malloc`ed message record. */
  using msg_t = std::unique_ptr<RTSP_MESSAGE, msg_deleter_t>;
}  // namespace rtsp_stream
