/**
 * @file kits/include/nvEncodeAPI.h
 * @brief The part of NVIDIA's NVENC API 13.0 the direct NVENC encoder uses:
 *        the function list, the records it fills and the constants it sets.
 *
 * Written by us with NVIDIA's spelling, so that a Windows build can take the
 * vendor's own header instead. Records carry only the fields the host sets
 * or reads (and, where the host relies on an order, the fields before them);
 * the runtime itself is loaded at run time, never linked.
 */
#pragma once

#include <stdint.h>

#include <windows.h>

#ifdef _WIN32
  // On 32-bit x86 this makes the callee clean the stack, so a function pointer declared without it
  // would unbalance the stack at the first call. On x64 the compiler ignores it, so a mistake here
  // would show only in 32-bit builds.
  #define NVENCAPI __stdcall
#else
  #define NVENCAPI
#endif

#define NVENCAPI_MAJOR_VERSION 13
#define NVENCAPI_MINOR_VERSION 0
// The major number sits in the low bits and the minor number starts at bit 24, so 13.0 gives
// 0x0000000d and a 13.1 would give 0x0100000d. The order is not the usual major-first one, so two
// versions can't be compared as plain integers.
#define NVENCAPI_VERSION (NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24))
// Builds the tag a record carries in its first field: API version in the low bits, record revision
// from bit 16, and the constant 7 in bits 28 to 30. Revision 5 gives 0xd | 0x50000 | 0x70000000 =
// 0x7005000d. The cast makes the result unsigned, so setting bit 31 on top of it does not touch a
// sign bit.
#define NVENCAPI_STRUCT_VERSION(ver) ((uint32_t) NVENCAPI_VERSION | ((ver) << 16) | (0x7 << 28))

// All 32 bits set, which is the largest value gopLength can hold. With it the encoder places no
// periodic key frames, so after the first one a key frame has to be asked for per picture through
// encodePicFlags.
#define NVENC_INFINITE_GOPLENGTH 0xffffffff

// clang-format off
static const GUID NV_ENC_CODEC_H264_GUID = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
// These constants are static, so every translation unit that includes the header has its own copy.
// Compare GUIDs by value, as when searching the list from nvEncGetEncodeGUIDs, and never by
// address.
static const GUID NV_ENC_CODEC_HEVC_GUID = {0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
static const GUID NV_ENC_CODEC_AV1_GUID = {0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
// Leaves the choice of profile to the encoder, which derives it from the rest of the
// configuration.
static const GUID NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID = {0xbfd6f8e7, 0x233c, 0x4341, {0x8b, 0x3e, 0x48, 0x18, 0x52, 0x38, 0x03, 0xf4}};
static const GUID NV_ENC_H264_PROFILE_HIGH_GUID = {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};
// H.264 streams with 4:4:4 chroma need this profile, since the High profile stops at 4:2:0. It
// belongs together with chromaFormatIDC 3 in the H.264 configuration.
static const GUID NV_ENC_H264_PROFILE_HIGH_444_GUID = {0x7ac663cb, 0xa598, 0x4960, {0xb8, 0x44, 0x33, 0x9b, 0x26, 0x1a, 0x7d, 0x52}};
// The presets run from P1, the fastest, to P7, the slowest with the best quality. The GUIDs have
// no numeric relation to each other, so a preset number has to be mapped to its constant by a
// table or switch.
static const GUID NV_ENC_PRESET_P1_GUID = {0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
static const GUID NV_ENC_PRESET_P2_GUID = {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
static const GUID NV_ENC_PRESET_P3_GUID = {0x36850110, 0x3a07, 0x441f, {0x94, 0xd5, 0x36, 0x70, 0x63, 0x1f, 0x91, 0xf6}};
static const GUID NV_ENC_PRESET_P4_GUID = {0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};
static const GUID NV_ENC_PRESET_P5_GUID = {0x21c6e6b4, 0x297a, 0x4cba, {0x99, 0x8f, 0xb6, 0xcb, 0xde, 0x72, 0xad, 0xe3}};
static const GUID NV_ENC_PRESET_P6_GUID = {0x8e75c279, 0x6299, 0x4ab6, {0x83, 0x02, 0x0b, 0x21, 0x5a, 0x33, 0x5c, 0xf5}};
static const GUID NV_ENC_PRESET_P7_GUID = {0x84848c12, 0x6f71, 0x4c13, {0x93, 0x1b, 0x53, 0xe2, 0x83, 0xf5, 0x79, 0x74}};
// clang-format on

// The driver may return codes newer than the ones named here; with its
// underlying type fixed, every int it returns is a value of the type.
typedef enum _NVENCSTATUS : int {
  // The codes count up from 0 without explicit values, so their order is part of the binary
  // interface. Inserting or removing a name shifts all the later ones: NV_ENC_ERR_INVALID_VERSION
  // is 15 and NV_ENC_ERR_GENERIC is 20 by position alone.
  NV_ENC_SUCCESS,
  NV_ENC_ERR_NO_ENCODE_DEVICE,
  NV_ENC_ERR_UNSUPPORTED_DEVICE,
  NV_ENC_ERR_INVALID_ENCODERDEVICE,
  NV_ENC_ERR_INVALID_DEVICE,
  NV_ENC_ERR_DEVICE_NOT_EXIST,
  NV_ENC_ERR_INVALID_PTR,
  NV_ENC_ERR_INVALID_EVENT,
  NV_ENC_ERR_INVALID_PARAM,
  NV_ENC_ERR_INVALID_CALL,
  NV_ENC_ERR_OUT_OF_MEMORY,
  NV_ENC_ERR_ENCODER_NOT_INITIALIZED,
  NV_ENC_ERR_UNSUPPORTED_PARAM,
  NV_ENC_ERR_LOCK_BUSY,
  NV_ENC_ERR_NOT_ENOUGH_BUFFER,
  // The usual result when a record's version field does not match what the runtime accepts, for
  // instance when it was left at zero or the driver is older than the API version in the tag.
  NV_ENC_ERR_INVALID_VERSION,
  NV_ENC_ERR_MAP_FAILED,
  // Not a real failure: the encoder took the picture but holds it back until more input arrives,
  // as with B-frames or lookahead. There is no output to lock for that call yet.
  NV_ENC_ERR_NEED_MORE_INPUT,
  NV_ENC_ERR_ENCODER_BUSY,
  NV_ENC_ERR_EVENT_NOT_REGISTERD,
  NV_ENC_ERR_GENERIC,
  NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY,
  NV_ENC_ERR_UNIMPLEMENTED,
  NV_ENC_ERR_RESOURCE_REGISTER_FAILED,
  NV_ENC_ERR_RESOURCE_NOT_REGISTERED,
  NV_ENC_ERR_RESOURCE_NOT_MAPPED,
} NVENCSTATUS;

typedef enum _NV_ENC_PARAMS_FRAME_FIELD_MODE {
  NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME = 0x01,
} NV_ENC_PARAMS_FRAME_FIELD_MODE;

// Selects which fields of NV_ENC_RC_PARAMS count: constQP applies to the constant QP mode, the bit
// rates to the other two. Constant QP is 0, so a zeroed record silently means constant QP and not
// a bit rate mode.
typedef enum _NV_ENC_PARAMS_RC_MODE {
  NV_ENC_PARAMS_RC_CONSTQP = 0x0,
  NV_ENC_PARAMS_RC_VBR = 0x1,
  NV_ENC_PARAMS_RC_CBR = 0x2,
} NV_ENC_PARAMS_RC_MODE;

// The first pass gathers statistics that help the second one hit its bit budget. A quarter
// resolution first pass costs less time than a full resolution one, which matters when latency
// counts.
typedef enum _NV_ENC_MULTI_PASS {
  NV_ENC_MULTI_PASS_DISABLED = 0x0,
  NV_ENC_TWO_PASS_QUARTER_RESOLUTION = 0x1,
  NV_ENC_TWO_PASS_FULL_RESOLUTION = 0x2,
} NV_ENC_MULTI_PASS;

typedef enum _NV_ENC_PIC_STRUCT {
  NV_ENC_PIC_STRUCT_FRAME = 0x01,
} NV_ENC_PIC_STRUCT;

typedef enum _NV_ENC_PIC_TYPE {
  NV_ENC_PIC_TYPE_P = 0x0,
  NV_ENC_PIC_TYPE_B = 0x01,
  NV_ENC_PIC_TYPE_I = 0x02,
  NV_ENC_PIC_TYPE_IDR = 0x03,
  NV_ENC_PIC_TYPE_UNKNOWN = 0xFF,
} NV_ENC_PIC_TYPE;

typedef enum _NV_ENC_MV_PRECISION {
  NV_ENC_MV_PRECISION_DEFAULT = 0x0,
} NV_ENC_MV_PRECISION;

// Each format has a single bit of its own, but a field holds one format at a time. The packed RGB
// names read from the high byte of a little-endian word down, so ARGB lies in memory as B, G, R, A
// and matches DXGI's B8G8R8A8, while ABGR matches R8G8B8A8.
typedef enum _NV_ENC_BUFFER_FORMAT {
  NV_ENC_BUFFER_FORMAT_UNDEFINED = 0x00000000,
  NV_ENC_BUFFER_FORMAT_NV12 = 0x00000001,
  NV_ENC_BUFFER_FORMAT_YV12 = 0x00000010,
  NV_ENC_BUFFER_FORMAT_IYUV = 0x00000100,
  NV_ENC_BUFFER_FORMAT_YUV444 = 0x00001000,
  NV_ENC_BUFFER_FORMAT_YUV420_10BIT = 0x00010000,
  NV_ENC_BUFFER_FORMAT_YUV444_10BIT = 0x00100000,
  NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000,
  NV_ENC_BUFFER_FORMAT_ARGB10 = 0x02000000,
  NV_ENC_BUFFER_FORMAT_AYUV = 0x04000000,
  NV_ENC_BUFFER_FORMAT_ABGR = 0x10000000,
  NV_ENC_BUFFER_FORMAT_ABGR10 = 0x20000000,
} NV_ENC_BUFFER_FORMAT;

// Bits to be combined in encodePicFlags. A key frame that a decoder can start from takes FORCEIDR
// and OUTPUT_SPSPPS together, 0x2 | 0x4 = 0x6. EOS goes in a call of its own without an input
// picture and flushes what the encoder still holds.
typedef enum _NV_ENC_PIC_FLAGS {
  NV_ENC_PIC_FLAG_FORCEINTRA = 0x1,
  NV_ENC_PIC_FLAG_FORCEIDR = 0x2,
  NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4,
  NV_ENC_PIC_FLAG_EOS = 0x8,
} NV_ENC_PIC_FLAGS;

typedef enum _NV_ENC_H264_ENTROPY_CODING_MODE {
  NV_ENC_H264_ENTROPY_CODING_MODE_AUTOSELECT = 0x0,
  NV_ENC_H264_ENTROPY_CODING_MODE_CABAC = 0x1,
  NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC = 0x2,
} NV_ENC_H264_ENTROPY_CODING_MODE;

typedef enum _NV_ENC_NUM_REF_FRAMES {
  NV_ENC_NUM_REF_FRAMES_AUTOSELECT = 0x0,
  NV_ENC_NUM_REF_FRAMES_1 = 0x1,
} NV_ENC_NUM_REF_FRAMES;

// The values are codes, not numbers of bits: 10-bit video is 2, so casting the number 10 to this
// type gives no valid depth. A zeroed field means invalid, so a host that relies on these fields
// has to set them.
typedef enum _NV_ENC_BIT_DEPTH {
  NV_ENC_BIT_DEPTH_INVALID = 0,
  NV_ENC_BIT_DEPTH_8 = 1,
  NV_ENC_BIT_DEPTH_10 = 2,
} NV_ENC_BIT_DEPTH;

// Indexes for nvEncGetEncodeCaps, numbered from 0 by position. Names the host never asks about
// must stay, because they hold the places of the later ones: WIDTH_MAX is 16,
// SUPPORT_YUV444_ENCODE is 33 and SUPPORT_10BIT_ENCODE is 39.
typedef enum _NV_ENC_CAPS {
  NV_ENC_CAPS_NUM_MAX_BFRAMES,
  NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES,
  NV_ENC_CAPS_SUPPORT_FIELD_ENCODING,
  NV_ENC_CAPS_SUPPORT_MONOCHROME,
  NV_ENC_CAPS_SUPPORT_FMO,
  NV_ENC_CAPS_SUPPORT_QPELMV,
  NV_ENC_CAPS_SUPPORT_BDIRECT_MODE,
  NV_ENC_CAPS_SUPPORT_CABAC,
  NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM,
  NV_ENC_CAPS_SUPPORT_STEREO_MVC,
  NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS,
  NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES,
  NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES,
  NV_ENC_CAPS_LEVEL_MAX,
  NV_ENC_CAPS_LEVEL_MIN,
  NV_ENC_CAPS_SEPARATE_COLOUR_PLANE,
  NV_ENC_CAPS_WIDTH_MAX,
  NV_ENC_CAPS_HEIGHT_MAX,
  NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC,
  NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE,
  NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE,
  NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP,
  NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE,
  NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK,
  NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING,
  NV_ENC_CAPS_SUPPORT_INTRA_REFRESH,
  NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE,
  NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE,
  NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION,
  NV_ENC_CAPS_PREPROC_SUPPORT,
  NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT,
  NV_ENC_CAPS_MB_NUM_MAX,
  NV_ENC_CAPS_MB_PER_SEC_MAX,
  NV_ENC_CAPS_SUPPORT_YUV444_ENCODE,
  NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE,
  NV_ENC_CAPS_SUPPORT_SAO,
  NV_ENC_CAPS_SUPPORT_MEONLY_MODE,
  NV_ENC_CAPS_SUPPORT_LOOKAHEAD,
  NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ,
  NV_ENC_CAPS_SUPPORT_10BIT_ENCODE,
  NV_ENC_CAPS_NUM_MAX_LTR_FRAMES,
  NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION,
  NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY,
  NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE,
  NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP,
  NV_ENC_CAPS_WIDTH_MIN,
  NV_ENC_CAPS_HEIGHT_MIN,
  NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES,
  NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING,
  NV_ENC_CAPS_NUM_ENCODER_ENGINES,
  NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH,
  // Equals the number of capabilities above it, here 51, and is not itself one to query. New names
  // have to go directly before it.
  NV_ENC_CAPS_EXPOSED_COUNT
} NV_ENC_CAPS;

// Describes the device a session is opened on. It is not interchangeable with
// NV_ENC_INPUT_RESOURCE_TYPE: DirectX and CUDA happen to share 0 and 1, but OpenGL is 2 here and 3
// there.
typedef enum _NV_ENC_DEVICE_TYPE {
  NV_ENC_DEVICE_TYPE_DIRECTX = 0x0,
  NV_ENC_DEVICE_TYPE_CUDA = 0x1,
  NV_ENC_DEVICE_TYPE_OPENGL = 0x2,
} NV_ENC_DEVICE_TYPE;

typedef enum _NV_ENC_INPUT_RESOURCE_TYPE {
  NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0x0,
  NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR = 0x1,
  NV_ENC_INPUT_RESOURCE_TYPE_CUDAARRAY = 0x2,
  NV_ENC_INPUT_RESOURCE_TYPE_OPENGL_TEX = 0x3,
} NV_ENC_INPUT_RESOURCE_TYPE;

typedef enum _NV_ENC_BUFFER_USAGE {
  NV_ENC_INPUT_IMAGE = 0x0,
} NV_ENC_BUFFER_USAGE;

// Passed twice for one session: to nvEncGetEncodePresetConfigEx, which picks the preset's defaults
// for it, and in NV_ENC_INITIALIZE_PARAMS. The two should agree, otherwise the configuration comes
// from a different tuning than the one the encoder is started with.
typedef enum _NV_ENC_TUNING_INFO {
  NV_ENC_TUNING_INFO_UNDEFINED = 0,
  NV_ENC_TUNING_INFO_HIGH_QUALITY = 1,
  NV_ENC_TUNING_INFO_LOW_LATENCY = 2,
  NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3,
  NV_ENC_TUNING_INFO_LOSSLESS = 4,
} NV_ENC_TUNING_INFO;

// Stored in the 4-bit splitEncodeMode field, whose largest value is the 15 of the disable mode.
// The automatic mode is 0, so a zeroed record leaves splitting to the driver, and turning it off
// needs an explicit 15.
typedef enum _NV_ENC_SPLIT_ENCODE_MODE {
  NV_ENC_SPLIT_AUTO_MODE = 0,
  NV_ENC_SPLIT_AUTO_FORCED_MODE = 1,
  NV_ENC_SPLIT_TWO_FORCED_MODE = 2,
  NV_ENC_SPLIT_THREE_FORCED_MODE = 3,
  NV_ENC_SPLIT_DISABLE_MODE = 15,
} NV_ENC_SPLIT_ENCODE_MODE;

typedef enum _NV_ENC_VUI_VIDEO_FORMAT {
  NV_ENC_VUI_VIDEO_FORMAT_COMPONENT = 0,
  NV_ENC_VUI_VIDEO_FORMAT_PAL,
  NV_ENC_VUI_VIDEO_FORMAT_NTSC,
  NV_ENC_VUI_VIDEO_FORMAT_SECAM,
  NV_ENC_VUI_VIDEO_FORMAT_MAC,
  NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED,
} NV_ENC_VUI_VIDEO_FORMAT;

// H.273 code points; the host passes the numbers it computes.
typedef enum _NV_ENC_VUI_COLOR_PRIMARIES {
  NV_ENC_VUI_COLOR_PRIMARIES_UNDEFINED = 0,
  NV_ENC_VUI_COLOR_PRIMARIES_BT709 = 1,
  NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M = 6,
  NV_ENC_VUI_COLOR_PRIMARIES_BT2020 = 9,
} NV_ENC_VUI_COLOR_PRIMARIES;

// The numbers have gaps because they are the standard's own, so a further entry needs an explicit
// value. 16 is the PQ curve used for HDR10, and 14 is the BT.2020 curve for 10-bit video.
typedef enum _NV_ENC_VUI_TRANSFER_CHARACTERISTIC {
  NV_ENC_VUI_TRANSFER_CHARACTERISTIC_UNDEFINED = 0,
  NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT709 = 1,
  NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE170M = 6,
  NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT2020_10 = 14,
  NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE2084 = 16,
} NV_ENC_VUI_TRANSFER_CHARACTERISTIC;

// RGB is 0, so zeroed memory means RGB here, while 0 stands for undefined in the two enums above.
// A host that describes its colours has to set the matrix explicitly.
typedef enum _NV_ENC_VUI_MATRIX_COEFFS {
  NV_ENC_VUI_MATRIX_COEFFS_RGB = 0,
  NV_ENC_VUI_MATRIX_COEFFS_BT709 = 1,
  NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M = 6,
  NV_ENC_VUI_MATRIX_COEFFS_BT2020_NCL = 9,
} NV_ENC_VUI_MATRIX_COEFFS;

// The three handle types are all plain void pointers, so the compiler accepts one in place of
// another. A registered handle must first be mapped, and it is the mapped one that goes into
// inputBuffer.
typedef void *NV_ENC_INPUT_PTR;
typedef void *NV_ENC_OUTPUT_PTR;
typedef void *NV_ENC_REGISTERED_PTR;

// One query takes one capability. The answer does not come back in this record but through the
// separate int pointer of nvEncGetEncodeCaps. The reserved words bring the record to 4 + 4 + 62 *
// 4 = 256 bytes.
typedef struct _NV_ENC_CAPS_PARAM {
  uint32_t version;
  NV_ENC_CAPS capsToQuery;
  uint32_t reserved[62];
} NV_ENC_CAPS_PARAM;

#define NV_ENC_CAPS_PARAM_VER NVENCAPI_STRUCT_VERSION(1)

typedef struct _NV_ENC_OPEN_ENCODE_SESSIONEX_PARAMS {
  uint32_t version;
  NV_ENC_DEVICE_TYPE deviceType;
  void *device;
  void *reserved;
  // Takes the bare NVENCAPI_VERSION, 0xd, and not a record tag. The tag with the revision in it
  // belongs in the version field at the top.
  uint32_t apiVersion;
  uint32_t reserved1[253];
  void *reserved2[64];
} NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS;

#define NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)

// Separate quantizers for P, B and intra pictures; a lower number means better quality and more
// bits. It serves as the fixed value in constQP and as limits or start values in minQP, maxQP and
// initialRCQP.
typedef struct _NV_ENC_QP {
  uint32_t qpInterP;
  uint32_t qpInterB;
  uint32_t qpIntra;
} NV_ENC_QP;

typedef struct _NV_ENC_RC_PARAMS {
  uint32_t version;
  NV_ENC_PARAMS_RC_MODE rateControlMode;
  NV_ENC_QP constQP;
  // Bit rates are in bits per second and the VBV size is in bits. A buffer of about one frame
  // keeps frame sizes even: at 20,000,000 bits per second and 60 frames per second that is about
  // 333,333 bits.
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  // The flags from here to reservedBitFields fill exactly one 32-bit word: twelve single bits, 4
  // for aqStrength, 1 more flag and 15 reserved. A flag added later must take its bit from the
  // reserved ones, or everything after it moves. minQP, maxQP and initialRCQP count only when
  // their enable bit is set.
  uint32_t enableMinQP: 1;
  uint32_t enableMaxQP: 1;
  uint32_t enableInitialRCQP: 1;
  uint32_t enableAQ: 1;
  uint32_t reservedBitField1: 1;
  uint32_t enableLookahead: 1;
  uint32_t disableIadapt: 1;
  uint32_t disableBadapt: 1;
  uint32_t enableTemporalAQ: 1;
  uint32_t zeroReorderDelay: 1;
  uint32_t enableNonRefP: 1;
  uint32_t strictGOPTarget: 1;
  uint32_t aqStrength: 4;
  uint32_t enableExtLookahead: 1;
  uint32_t reservedBitFields: 15;
  NV_ENC_QP minQP;
  NV_ENC_QP maxQP;
  NV_ENC_QP initialRCQP;
  uint32_t temporallayerIdrPeriod;
  uint8_t targetQuality;
  uint8_t targetQualityLSB;
  uint16_t lookaheadDepth;
  uint8_t lowDelayKeyFrameScale;
  int8_t yDcQPIndexOffset;
  int8_t uDcQPIndexOffset;
  int8_t vDcQPIndexOffset;
  uint32_t qpMapMode;
  NV_ENC_MULTI_PASS multiPass;
  uint32_t alphaLayerBitrateRatio;
  int8_t cbQPIndexOffset;
  int8_t crQPIndexOffset;
  uint16_t reserved2;
  uint32_t lookaheadLevel;
  uint8_t viewBitrateRatios[7];
  uint8_t reserved3;
  uint32_t reserved1;
} NV_ENC_RC_PARAMS;

// The present flags decide what gets written to the stream. Format and range need
// videoSignalTypePresentFlag, and the three colour codes need colourDescriptionPresentFlag as
// well. Filling in the values without the flags leaves the decoder to guess.
typedef struct _NV_ENC_CONFIG_H264_VUI_PARAMETERS {
  uint32_t overscanInfoPresentFlag;
  uint32_t overscanInfo;
  uint32_t videoSignalTypePresentFlag;
  NV_ENC_VUI_VIDEO_FORMAT videoFormat;
  uint32_t videoFullRangeFlag;
  uint32_t colourDescriptionPresentFlag;
  NV_ENC_VUI_COLOR_PRIMARIES colourPrimaries;
  NV_ENC_VUI_TRANSFER_CHARACTERISTIC transferCharacteristics;
  NV_ENC_VUI_MATRIX_COEFFS colourMatrix;
  uint32_t chromaSampleLocationFlag;
  uint32_t chromaSampleLocationTop;
  uint32_t chromaSampleLocationBot;
  uint32_t bitstreamRestrictionFlag;
  uint32_t timingInfoPresentFlag;
  uint32_t numUnitInTicks;
  uint32_t timeScale;
  uint32_t reserved[12];
} NV_ENC_CONFIG_H264_VUI_PARAMETERS;

// An alias, not a copy, so a change to the H.264 record changes the HEVC one too and shifts the
// fields behind it in both codec configurations.
typedef NV_ENC_CONFIG_H264_VUI_PARAMETERS NV_ENC_CONFIG_HEVC_VUI_PARAMETERS;

typedef struct _NV_ENC_CONFIG_H264 {
  uint32_t enableTemporalSVC: 1;
  uint32_t enableStereoMVC: 1;
  uint32_t hierarchicalPFrames: 1;
  uint32_t hierarchicalBFrames: 1;
  uint32_t outputBufferingPeriodSEI: 1;
  uint32_t outputPictureTimingSEI: 1;
  uint32_t outputAUD: 1;
  uint32_t disableSPSPPS: 1;
  uint32_t outputFramePackingSEI: 1;
  uint32_t outputRecoveryPointSEI: 1;
  uint32_t enableIntraRefresh: 1;
  uint32_t enableConstrainedEncoding: 1;
  // Repeats the parameter sets with every IDR picture, so a receiver that joins late or lost the
  // first ones can start decoding at any of them.
  uint32_t repeatSPSPPS: 1;
  uint32_t enableVFR: 1;
  uint32_t enableLTR: 1;
  uint32_t qpPrimeYZeroTransformBypassFlag: 1;
  uint32_t useConstrainedIntraPred: 1;
  uint32_t enableFillerDataInsertion: 1;
  uint32_t disableSVCPrefixNalu: 1;
  uint32_t enableScalabilityInfoSEI: 1;
  uint32_t singleSliceIntraRefresh: 1;
  uint32_t enableTimeCode: 1;
  uint32_t reservedBitFields: 10;
  uint32_t level;
  // The distance between IDR pictures, set apart from gopLength in NV_ENC_CONFIG. With an endless
  // GOP both should be given the same infinite value.
  uint32_t idrPeriod;
  uint32_t separateColourPlaneFlag;
  uint32_t disableDeblockingFilterIDC;
  uint32_t numTemporalLayers;
  uint32_t spsId;
  uint32_t ppsId;
  uint32_t adaptiveTransformMode;
  uint32_t fmoMode;
  uint32_t bdirectMode;
  NV_ENC_H264_ENTROPY_CODING_MODE entropyCodingMode;
  uint32_t stereoMode;
  uint32_t intraRefreshPeriod;
  uint32_t intraRefreshCnt;
  // Limits the reference pictures kept for decoding, while numRefL0 limits how many a P picture
  // may use. Keeping several but using one still leaves older pictures to fall back on after
  // nvEncInvalidateRefFrames.
  uint32_t maxNumRefFrames;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  NV_ENC_CONFIG_H264_VUI_PARAMETERS h264VUIParameters;
  uint32_t ltrNumFrames;
  uint32_t ltrTrustMode;
  // 1 stands for 4:2:0 and 3 for 4:4:4. This is a full word here but a 2-bit field in the HEVC and
  // AV1 records, where 3 is the largest value that fits.
  uint32_t chromaFormatIDC;
  uint32_t maxTemporalLayers;
  uint32_t useBFramesAsRef;
  NV_ENC_NUM_REF_FRAMES numRefL0;
  NV_ENC_NUM_REF_FRAMES numRefL1;
  NV_ENC_BIT_DEPTH outputBitDepth;
  NV_ENC_BIT_DEPTH inputBitDepth;
  uint32_t reserved1[265];
  void *reserved2[64];
} NV_ENC_CONFIG_H264;

typedef struct _NV_ENC_CONFIG_HEVC {
  uint32_t level;
  uint32_t tier;
  uint32_t minCUSize;
  uint32_t maxCUSize;
  uint32_t useConstrainedIntraPred: 1;
  uint32_t disableDeblockAcrossSliceBoundary: 1;
  uint32_t outputBufferingPeriodSEI: 1;
  uint32_t outputPictureTimingSEI: 1;
  uint32_t outputAUD: 1;
  uint32_t enableLTR: 1;
  uint32_t disableSPSPPS: 1;
  uint32_t repeatSPSPPS: 1;
  uint32_t enableIntraRefresh: 1;
  uint32_t chromaFormatIDC: 2;
  uint32_t reserved3: 3;
  uint32_t enableFillerDataInsertion: 1;
  uint32_t enableConstrainedEncoding: 1;
  uint32_t enableAlphaLayerEncoding: 1;
  uint32_t singleSliceIntraRefresh: 1;
  uint32_t outputRecoveryPointSEI: 1;
  uint32_t outputTimeCodeSEI: 1;
  uint32_t reserved: 12;
  uint32_t idrPeriod;
  uint32_t intraRefreshPeriod;
  uint32_t intraRefreshCnt;
  uint32_t maxNumRefFramesInDPB;
  uint32_t ltrNumFrames;
  uint32_t vpsId;
  uint32_t spsId;
  uint32_t ppsId;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  uint32_t maxTemporalLayersMinus1;
  NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
  uint32_t ltrTrustMode;
  uint32_t useBFramesAsRef;
  NV_ENC_NUM_REF_FRAMES numRefL0;
  NV_ENC_NUM_REF_FRAMES numRefL1;
  uint32_t tfLevel;
  uint32_t disableDeblockingFilterIDC;
  NV_ENC_BIT_DEPTH outputBitDepth;
  NV_ENC_BIT_DEPTH inputBitDepth;
  uint32_t reserved1[209];
  void *reserved2[64];
} NV_ENC_CONFIG_HEVC;

// AV1 has no VUI, so the colour description sits directly in this record and no present flags
// guard it. The headers to repeat are sequence headers, hence repeatSeqHdr where the other two
// codecs have repeatSPSPPS.
typedef struct _NV_ENC_CONFIG_AV1 {
  uint32_t level;
  uint32_t tier;
  uint32_t minPartSize;
  uint32_t maxPartSize;
  uint32_t outputAnnexBFormat: 1;
  uint32_t enableTimingInfo: 1;
  uint32_t enableDecoderModelInfo: 1;
  uint32_t enableFrameIdNumbers: 1;
  uint32_t disableSeqHdr: 1;
  uint32_t repeatSeqHdr: 1;
  uint32_t enableIntraRefresh: 1;
  uint32_t chromaFormatIDC: 2;
  uint32_t enableBitstreamPadding: 1;
  uint32_t enableCustomTileConfig: 1;
  uint32_t enableFilmGrainParams: 1;
  uint32_t reserved4: 6;
  uint32_t reserved: 14;
  uint32_t idrPeriod;
  uint32_t intraRefreshPeriod;
  uint32_t intraRefreshCnt;
  uint32_t maxNumRefFramesInDPB;
  uint32_t numTileColumns;
  uint32_t numTileRows;
  uint32_t reserved2;
  // Pointers to the caller's arrays, which matter only with enableCustomTileConfig set. They must
  // stay valid while the encoder is being configured.
  uint32_t *tileWidths;
  uint32_t *tileHeights;
  uint32_t maxTemporalLayersMinus1;
  NV_ENC_VUI_COLOR_PRIMARIES colorPrimaries;
  NV_ENC_VUI_TRANSFER_CHARACTERISTIC transferCharacteristics;
  NV_ENC_VUI_MATRIX_COEFFS matrixCoefficients;
  uint32_t colorRange;
  uint32_t chromaSamplePosition;
  uint32_t useBFramesAsRef;
  void *filmGrainParams;
  NV_ENC_NUM_REF_FRAMES numFwdRefs;
  NV_ENC_NUM_REF_FRAMES numBwdRefs;
  NV_ENC_BIT_DEPTH outputBitDepth;
  NV_ENC_BIT_DEPTH inputBitDepth;
  uint32_t reserved1[232];
  void *reserved3[62];
} NV_ENC_CONFIG_AV1;

// The three codecs share the same memory, so only the member that matches encodeGUID may be
// written. Setting a field of another member overwrites unrelated settings. In a 64-bit build the
// H.264 member is the largest at 1792 bytes and fixes where the fields behind the union in
// NV_ENC_CONFIG start.
typedef union _NV_ENC_CODEC_CONFIG {
  NV_ENC_CONFIG_H264 h264Config;
  NV_ENC_CONFIG_HEVC hevcConfig;
  NV_ENC_CONFIG_AV1 av1Config;
  uint32_t reserved[320];
} NV_ENC_CODEC_CONFIG;

typedef struct _NV_ENC_CONFIG {
  uint32_t version;
  GUID profileGUID;
  uint32_t gopLength;
  // The distance from one P picture to the next: 1 means no B-frames, 3 means two between them.
  // B-frames have to wait for a later picture, so low latency needs 1.
  int32_t frameIntervalP;
  uint32_t monoChromeEncoding;
  NV_ENC_PARAMS_FRAME_FIELD_MODE frameFieldMode;
  NV_ENC_MV_PRECISION mvPrecision;
  NV_ENC_RC_PARAMS rcParams;
  NV_ENC_CODEC_CONFIG encodeCodecConfig;
  uint32_t reserved[278];
  void *reserved2[64];
} NV_ENC_CONFIG;

// Five of the records, this one included, also carry bit 31 in their tag. Here 0x7009000d becomes
// 0xf009000d. The bit is part of the tag the runtime checks, so it can't be left off when a
// revision is changed.
#define NV_ENC_CONFIG_VER (NVENCAPI_STRUCT_VERSION(9) | (1u << 31))

typedef struct _NV_ENC_INITIALIZE_PARAMS {
  uint32_t version;
  GUID encodeGUID;
  GUID presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  uint32_t darWidth;
  uint32_t darHeight;
  // The rate is a fraction, so 59.94 frames per second can be given exactly as 60000 / 1001. The
  // rate control divides the bit rate by it to get the budget of a picture, so a wrong rate gives
  // wrong frame sizes.
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  // With this set, each picture has to name a completionEvent that was registered before, and its
  // output is ready once that event is signalled. With it clear, the host waits in
  // nvEncLockBitstream instead.
  uint32_t enableEncodeAsync;
  // Lets the encoder choose picture types itself. The host then steers key frames through
  // encodePicFlags and not through pictureType.
  uint32_t enablePTD;
  // This group is one 32-bit word: five flags, 4 bits for splitEncodeMode, four more flags and 19
  // reserved bits.
  uint32_t reportSliceOffsets: 1;
  uint32_t enableSubFrameWrite: 1;
  uint32_t enableExternalMEHints: 1;
  uint32_t enableMEOnlyMode: 1;
  uint32_t enableWeightedPrediction: 1;
  uint32_t splitEncodeMode: 4;
  uint32_t enableOutputInVidmem: 1;
  uint32_t enableReconFrameOutput: 1;
  uint32_t enableOutputStats: 1;
  uint32_t enableUniDirectionalB: 1;
  uint32_t reservedBitFields: 19;
  uint32_t privDataSize;
  uint32_t reserved;
  void *privData;
  // The record holds a pointer and not the configuration itself, so the caller's NV_ENC_CONFIG
  // must outlive the nvEncInitializeEncoder call and needs its own version set.
  NV_ENC_CONFIG *encodeConfig;
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  uint32_t maxMEHintCountsPerBlock[2][4];
  NV_ENC_TUNING_INFO tuningInfo;
  NV_ENC_BUFFER_FORMAT bufferFormat;
  uint32_t numStateBuffers;
  uint32_t outputStatsLevel;
  uint32_t reserved1[284];
  void *reserved2[64];
} NV_ENC_INITIALIZE_PARAMS;

#define NV_ENC_INITIALIZE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(7) | (1u << 31))

// Filled by nvEncGetEncodePresetConfigEx. Both this record's version and that of the nested
// presetCfg must be set before the call. The host can then copy presetCfg, change the fields it
// cares about and pass the result as encodeConfig.
typedef struct _NV_ENC_PRESET_CONFIG {
  uint32_t version;
  uint32_t reserved;
  NV_ENC_CONFIG presetCfg;
  uint32_t reserved1[256];
  void *reserved2[64];
} NV_ENC_PRESET_CONFIG;

#define NV_ENC_PRESET_CONFIG_VER (NVENCAPI_STRUCT_VERSION(5) | (1u << 31))

typedef struct _NV_ENC_EVENT_PARAMS {
  uint32_t version;
  uint32_t reserved;
  void *completionEvent;
  uint32_t reserved1[254];
  void *reserved2[64];
} NV_ENC_EVENT_PARAMS;

#define NV_ENC_EVENT_PARAMS_VER NVENCAPI_STRUCT_VERSION(2)

// The call hands back its result in bitstreamBuffer. That handle goes into outputBitstream for
// encoding and locking, and must be released with nvEncDestroyBitstreamBuffer before the encoder
// is destroyed.
typedef struct _NV_ENC_CREATE_BITSTREAM_BUFFER {
  uint32_t version;
  uint32_t size;
  uint32_t memoryHeap;
  uint32_t reserved;
  NV_ENC_OUTPUT_PTR bitstreamBuffer;
  void *bitstreamBufferPtr;
  uint32_t reserved1[58];
  void *reserved2[64];
} NV_ENC_CREATE_BITSTREAM_BUFFER;

#define NV_ENC_CREATE_BITSTREAM_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)

// The second step for an input: registeredResource goes in, and mappedResource and mappedBufferFmt
// come out. The mapping has to last until the picture is encoded, and is undone with the mapped
// handle, not the registered one.
typedef struct _NV_ENC_MAP_INPUT_RESOURCE {
  uint32_t version;
  uint32_t subResourceIndex;
  void *inputResource;
  NV_ENC_REGISTERED_PTR registeredResource;
  NV_ENC_INPUT_PTR mappedResource;
  NV_ENC_BUFFER_FORMAT mappedBufferFmt;
  uint32_t reserved1[251];
  void *reserved2[63];
} NV_ENC_MAP_INPUT_RESOURCE;

#define NV_ENC_MAP_INPUT_RESOURCE_VER NVENCAPI_STRUCT_VERSION(4)

// The first step for an input: it makes a texture or CUDA memory known to the session and returns
// registeredResource. This can be done once per surface and reused for many pictures. It is undone
// by nvEncUnregisterResource, after any mapping of it has been removed.
typedef struct _NV_ENC_REGISTER_RESOURCE {
  uint32_t version;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t subResourceIndex;
  void *resourceToRegister;
  NV_ENC_REGISTERED_PTR registeredResource;
  NV_ENC_BUFFER_FORMAT bufferFormat;
  NV_ENC_BUFFER_USAGE bufferUsage;
  void *pInputFencePoint;
  uint32_t chromaOffset[2];
  uint32_t reserved1[245];
  void *reserved2[61];
} NV_ENC_REGISTER_RESOURCE;

#define NV_ENC_REGISTER_RESOURCE_VER NVENCAPI_STRUCT_VERSION(5)

typedef struct _NV_ENC_PIC_PARAMS {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  // Comes back unchanged as outputTimeStamp, and nvEncInvalidateRefFrames names a picture by the
  // same value. It therefore has to be unique among recent pictures; a running frame number serves
  // as well as a time.
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  NV_ENC_INPUT_PTR inputBuffer;
  NV_ENC_OUTPUT_PTR outputBitstream;
  void *completionEvent;
  NV_ENC_BUFFER_FORMAT bufferFmt;
  NV_ENC_PIC_STRUCT pictureStruct;
  NV_ENC_PIC_TYPE pictureType;
  // The rest of the record is filler as far as the host is concerned, but the runtime reads it.
  // The record should be zero-initialized before its fields are set, or stray stack contents would
  // act as settings.
  uint32_t reserved3[256];
  uint32_t reserved4[286];
  void *reserved5[59];
} NV_ENC_PIC_PARAMS;

#define NV_ENC_PIC_PARAMS_VER (NVENCAPI_STRUCT_VERSION(7) | (1u << 31))

// The host sets version, flags and outputBitstream, and the runtime fills in the rest.
// bitstreamBufferPtr and bitstreamSizeInBytes describe the encoded data, which stays readable only
// until nvEncUnlockBitstream, so it must be copied or sent before that.
typedef struct _NV_ENC_LOCK_BITSTREAM {
  uint32_t version;
  uint32_t doNotWait: 1;
  uint32_t ltrFrame: 1;
  uint32_t getRCStats: 1;
  uint32_t reservedBitFields: 29;
  void *outputBitstream;
  uint32_t *sliceOffsets;
  uint32_t frameIdx;
  uint32_t hwEncodeStatus;
  uint32_t numSlices;
  uint32_t bitstreamSizeInBytes;
  uint64_t outputTimeStamp;
  uint64_t outputDuration;
  void *bitstreamBufferPtr;
  NV_ENC_PIC_TYPE pictureType;
  NV_ENC_PIC_STRUCT pictureStruct;
  uint32_t frameAvgQP;
  uint32_t frameSatd;
  uint32_t ltrFrameIdx;
  uint32_t ltrFrameBitmap;
  uint32_t temporalId;
  uint32_t intraMBCount;
  uint32_t interMBCount;
  int32_t averageMVX;
  int32_t averageMVY;
  uint32_t alphaLayerSizeInBytes;
  uint32_t outputStatsPtrSize;
  uint32_t reserved;
  void *outputStatsPtr;
  uint32_t frameIdxDisplay;
  uint32_t reserved1[219];
  void *reserved2[63];
  uint32_t reservedInternal[8];
} NV_ENC_LOCK_BITSTREAM;

#define NV_ENC_LOCK_BITSTREAM_VER (NVENCAPI_STRUCT_VERSION(2) | (1u << 31))

typedef NVENCSTATUS(NVENCAPI *PNVENCOPENENCODESESSION)(void *device, uint32_t deviceType, void **encoder);
typedef NVENCSTATUS(NVENCAPI *PNVENCGETENCODEGUIDCOUNT)(void *encoder, uint32_t *encodeGUIDCount);
// guidArraySize is the room in the caller's array, and GUIDCount receives how many were written.
// The room needed comes from nvEncGetEncodeGUIDCount, called first.
typedef NVENCSTATUS(NVENCAPI *PNVENCGETENCODEGUIDS)(void *encoder, GUID *GUIDs, uint32_t guidArraySize, uint32_t *GUIDCount);
typedef NVENCSTATUS(NVENCAPI *PNVENCGETENCODECAPS)(void *encoder, GUID encodeGUID, NV_ENC_CAPS_PARAM *capsParam, int *capsVal);
typedef NVENCSTATUS(NVENCAPI *PNVENCINITIALIZEENCODER)(void *encoder, NV_ENC_INITIALIZE_PARAMS *createEncodeParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCCREATEBITSTREAMBUFFER)(void *encoder, NV_ENC_CREATE_BITSTREAM_BUFFER *createBitstreamBufferParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCDESTROYBITSTREAMBUFFER)(void *encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
typedef NVENCSTATUS(NVENCAPI *PNVENCENCODEPICTURE)(void *encoder, NV_ENC_PIC_PARAMS *encodePicParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCLOCKBITSTREAM)(void *encoder, NV_ENC_LOCK_BITSTREAM *lockBitstreamBufferParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNLOCKBITSTREAM)(void *encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
typedef NVENCSTATUS(NVENCAPI *PNVENCREGISTERASYNCEVENT)(void *encoder, NV_ENC_EVENT_PARAMS *eventParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNREGISTERASYNCEVENT)(void *encoder, NV_ENC_EVENT_PARAMS *eventParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCMAPINPUTRESOURCE)(void *encoder, NV_ENC_MAP_INPUT_RESOURCE *mapInputResParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNMAPINPUTRESOURCE)(void *encoder, NV_ENC_INPUT_PTR mappedInputBuffer);
typedef NVENCSTATUS(NVENCAPI *PNVENCDESTROYENCODER)(void *encoder);
// Tells the encoder to stop predicting from the picture with this timestamp, for instance after a
// client reports it lost. One call covers one picture, so a lost range takes a loop.
typedef NVENCSTATUS(NVENCAPI *PNVENCINVALIDATEREFFRAMES)(void *encoder, uint64_t invalidRefFrameTimeStamp);
typedef NVENCSTATUS(NVENCAPI *PNVENCOPENENCODESESSIONEX)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *openSessionExParams, void **encoder);
typedef NVENCSTATUS(NVENCAPI *PNVENCREGISTERRESOURCE)(void *encoder, NV_ENC_REGISTER_RESOURCE *registerResParams);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNREGISTERRESOURCE)(void *encoder, NV_ENC_REGISTERED_PTR registeredResource);
typedef NVENCSTATUS(NVENCAPI *PNVENCGETENCODEPRESETCONFIGEX)(void *encoder, GUID encodeGUID, GUID presetGUID, NV_ENC_TUNING_INFO tuningInfo, NV_ENC_PRESET_CONFIG *presetConfig);

// The function list in the runtime's order; the entries the host does not
// call are untyped.
typedef struct _NV_ENCODE_API_FUNCTION_LIST {
  // Must hold NV_ENCODE_API_FUNCTION_LIST_VER before NvEncodeAPICreateInstance is called, which
  // then fills the pointers behind it.
  uint32_t version;
  uint32_t reserved;
  PNVENCOPENENCODESESSION nvEncOpenEncodeSession;
  PNVENCGETENCODEGUIDCOUNT nvEncGetEncodeGUIDCount;
  // The untyped entries keep the later ones in place, as the runtime fills the table by position.
  // In a 64-bit build nvEncOpenEncodeSessionEx is at 8 + 29 * 8 = 240 bytes; dropping one entry
  // would make the host call a different function with the wrong arguments. To use such an entry,
  // change its type and leave its position alone.
  void *nvEncGetEncodeProfileGUIDCount;
  void *nvEncGetEncodeProfileGUIDs;
  PNVENCGETENCODEGUIDS nvEncGetEncodeGUIDs;
  void *nvEncGetInputFormatCount;
  void *nvEncGetInputFormats;
  PNVENCGETENCODECAPS nvEncGetEncodeCaps;
  void *nvEncGetEncodePresetCount;
  void *nvEncGetEncodePresetGUIDs;
  void *nvEncGetEncodePresetConfig;
  PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
  void *nvEncCreateInputBuffer;
  void *nvEncDestroyInputBuffer;
  PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
  PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
  PNVENCENCODEPICTURE nvEncEncodePicture;
  PNVENCLOCKBITSTREAM nvEncLockBitstream;
  PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
  void *nvEncLockInputBuffer;
  void *nvEncUnlockInputBuffer;
  void *nvEncGetEncodeStats;
  void *nvEncGetSequenceParams;
  PNVENCREGISTERASYNCEVENT nvEncRegisterAsyncEvent;
  PNVENCUNREGISTERASYNCEVENT nvEncUnregisterAsyncEvent;
  PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
  PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
  PNVENCDESTROYENCODER nvEncDestroyEncoder;
  PNVENCINVALIDATEREFFRAMES nvEncInvalidateRefFrames;
  PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
  PNVENCREGISTERRESOURCE nvEncRegisterResource;
  PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
  void *nvEncReconfigureEncoder;
  void *reserved1;
  void *nvEncCreateMVBuffer;
  void *nvEncDestroyMVBuffer;
  void *nvEncRunMotionEstimationOnly;
  void *nvEncGetLastErrorString;
  void *nvEncSetIOCudaStreams;
  PNVENCGETENCODEPRESETCONFIGEX nvEncGetEncodePresetConfigEx;
  void *nvEncGetSequenceParamEx;
  void *nvEncRestoreEncoderState;
  void *nvEncLookaheadPicture;
  // Room for the runtime's further entries. It brings the list to 318 pointers, or 2552 bytes in a
  // 64-bit build, and must not shrink, since the runtime may write the whole list.
  void *reserved2[275];
} NV_ENCODE_API_FUNCTION_LIST;

#define NV_ENCODE_API_FUNCTION_LIST_VER NVENCAPI_STRUCT_VERSION(2)

// Checks the finished tags at compile time, so a slip in the shifts or a forgotten bit 31 stops
// the build and does not surface as NV_ENC_ERR_INVALID_VERSION at run time. The checks cover the
// tags alone, not the sizes or field offsets of the records.
static_assert(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER == 0x7001000d);
static_assert(NV_ENC_CAPS_PARAM_VER == 0x7001000d);
static_assert(NV_ENC_INITIALIZE_PARAMS_VER == 0xf007000d);
static_assert(NV_ENC_PRESET_CONFIG_VER == 0xf005000d);
static_assert(NV_ENC_CONFIG_VER == 0xf009000d);
static_assert(NV_ENC_EVENT_PARAMS_VER == 0x7002000d);
static_assert(NV_ENC_CREATE_BITSTREAM_BUFFER_VER == 0x7001000d);
static_assert(NV_ENC_MAP_INPUT_RESOURCE_VER == 0x7004000d);
static_assert(NV_ENC_PIC_PARAMS_VER == 0xf007000d);
static_assert(NV_ENC_LOCK_BITSTREAM_VER == 0xf002000d);
static_assert(NV_ENC_REGISTER_RESOURCE_VER == 0x7005000d);
static_assert(NV_ENCODE_API_FUNCTION_LIST_VER == 0x7002000d);

// The type for the address looked up in the loaded runtime library. This is the one function found
// by name; the others are reached through the list it fills.
typedef NVENCSTATUS(NVENCAPI *PNVENCODEAPICREATEINSTANCE)(NV_ENCODE_API_FUNCTION_LIST *functionList);

// C linkage keeps the name free of C++ mangling, so it matches the runtime's export. Declaring it
// creates no link dependency as long as nothing calls it or takes its address directly.
extern "C" NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST *functionList);
