/**
 * @file winsim/src/nvenc/runtime.cpp
 * @brief The scripted NVENC runtime: sessions, capabilities, registrations,
 *        encodes from the registered surface's bytes, and the recording.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <synchapi.h>

#include "core/failures.h"
#include "d3d11/resources.h"
#include "winsim/cuda.h"
#include "winsim/modules.h"
#include "winsim/nvenc.h"

namespace winsim::nvenc {
  namespace {
    // Imitates an encoder library: create_instance fills a table of entry points, and nearly all
    // of them run through call(), which locks the shared state, records the call and applies an
    // injected status before the real work. Handles are plain heap pointers, checked against the
    // state's sets before use. An encode needs an opened and initialized session, a registered and
    // mapped surface and a bitstream buffer; the result is then read by locking that buffer.
    // Output is computed from the surface's bytes, so a caller can predict it with bitstream_for.
    // The public functions at the end install the module and report copies of what was recorded.
    struct registration_t {
      NV_ENC_REGISTER_RESOURCE params;
    };

    struct mapping_t {
      // Borrowed, not owned. Encoding reads the surface's description through it, so the
      // registration has to stay registered for as long as the mapping is used.
      registration_t *registration;
    };

    // Holds the latest encode written to it; a further encode into the same buffer replaces the
    // contents.
    struct bitstream_t {
      std::vector<std::uint8_t> data;
      std::uint64_t timestamp = 0;
      NV_ENC_PIC_TYPE picture_type = NV_ENC_PIC_TYPE_P;
      // Set by lock_bitstream and cleared by unlock_bitstream; while it is set, another lock is
      // refused.
      bool locked = false;
    };

    struct session_t {
      void *device;
      NV_ENC_DEVICE_TYPE device_type;
      bool initialized = false;
      // Makes a session's first accepted picture an IDR even when the caller did not ask for one.
      bool first_picture_done = false;
      // Null when no event is registered. Each picture must name exactly this handle.
      void *async_event = nullptr;
    };

    struct state_t {
      std::mutex mutex;
      gpu_t gpu;
      std::vector<call_t> calls;
      last_t last;
      // The four sets own their objects and also decide which handles are valid. Objects are not
      // tied to the session that made them, so destroying a session leaves registrations, mappings
      // and buffers alive and counted.
      std::set<session_t *> sessions;
      std::set<registration_t *> registrations;
      std::set<mapping_t *> mappings;
      std::set<bitstream_t *> bitstreams;
    };

    void reset_state();

    template <class Object>
    void forget_all(std::set<Object *> &objects) {
      // The pointers dangle once deleted, so the set is cleared right after and the lock must be
      // held throughout.
      for (auto *object : objects) {
        delete object;
      }
      objects.clear();
    }

    state_t &state() {
      static state_t current;
      static std::once_flag registered;
      // Registers the reset hook once, however many threads arrive first.
      std::call_once(registered, [] {
        core::register_reset(&reset_state);
      });
      return current;
    }

    void reset_state() {
      // Done before the lock is taken, so the module registry is not called with this state's
      // mutex held.
      modules::remove("nvEncodeAPI64.dll");
      auto &current = state();
      std::lock_guard lock {current.mutex};
      current.gpu = {};
      current.calls.clear();
      current.last = {};
      // Frees whatever the caller left open, so handles from before the reset are no longer
      // recognised.
      forget_all(current.sessions);
      forget_all(current.registrations);
      forget_all(current.mappings);
      forget_all(current.bitstreams);
    }

    // Records the call and returns the injected status, 0 when none.
    NVENCSTATUS enter(state_t &current, const char *function, std::uint64_t argument = 0) {
      // Recorded before the failure is looked up, so a call that is made to fail still shows in
      // the list.
      current.calls.push_back({function, argument});
      return static_cast<NVENCSTATUS>(core::take_failure(function));
    }

    // The result points into the current GPU description, which install() replaces, so it is good
    // only while the lock is held.
    const codec_t *find_codec(const state_t &current, const GUID &guid) {
      for (const auto &codec : current.gpu.codecs) {
        if (codec.guid == guid) {
          return &codec;
        }
      }
      return nullptr;
    }

    // The handle is only compared with known pointers and not dereferenced, so a stale or foreign
    // one gives null.
    session_t *as_session(state_t &current, void *encoder) {
      auto *session = static_cast<session_t *>(encoder);
      return current.sessions.contains(session) ? session : nullptr;
    }

    std::uint64_t fnv1a(const std::uint8_t *bytes, std::size_t size) {
      std::uint64_t hash = 0xcbf29ce484222325ull;
      for (std::size_t index = 0; index < size; ++index) {
        // XOR first, then multiply, as FNV-1a requires; the product wraps at 64 bits. With a size
        // of 0 the loop is skipped and the starting value is returned, so a null pointer is fine
        // then.
        hash = (hash ^ bytes[index]) * 0x100000001b3ull;
      }
      return hash;
    }

    std::vector<std::uint8_t> surface_bytes(const NV_ENC_REGISTER_RESOURCE &registration) {
      if (registration.resourceType == NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX) {
        // The void pointer is first cast to the interface type it is taken to have been passed as,
        // because only then can dynamic_cast find the simulated texture behind it. A texture of
        // another class gives null and so an empty surface.
        auto *texture = dynamic_cast<d3d11::texture_t *>(static_cast<ID3D11Texture2D *>(registration.resourceToRegister));
        return texture ? texture->bytes() : std::vector<std::uint8_t> {};
      }
      // Any type other than DirectX is treated as a CUDA device address held in the pointer's
      // value.
      return cuda::device_bytes(reinterpret_cast<std::uint64_t>(registration.resourceToRegister));
    }

    /**
     * The frame every entry point shares: takes the runtime's lock, records the
     * call, returns an injected status when one is due, and otherwise runs the
     * entry point's own work.
     */
    template <class Body>
    NVENCSTATUS call(const char *function, std::uint64_t argument, Body body) {
      auto &current = state();
      // Held until the body returns. The mutex is not recursive, so a body must use the state it
      // is given and not call functions such as calls() or alive().
      std::lock_guard lock {current.mutex};
      if (auto status = enter(current, function, argument)) {
        return status;
      }
      return body(current);
    }

    template <class Body>
    NVENCSTATUS call(const char *function, Body body) {
      // For entry points without a telling argument; 0 is recorded.
      return call(function, 0, body);
    }

    /** A live session and a structure of the expected version, as the driver demands of most calls. */
    template <class Params>
    NVENCSTATUS check_params(state_t &current, void *encoder, const Params *params, std::uint32_t version) {
      // Comes before the version test because that one reads through the pointer. A dead session
      // and a null structure give the same status.
      if (!as_session(current, encoder) || !params) {
        return NV_ENC_ERR_INVALID_PTR;
      }
      // The version must match exactly; a newer or older structure is refused.
      return params->version == version ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_VERSION;
    }

    /** Frees an object the session created; `unknown` is the driver's answer for a handle it never gave out. */
    template <class Object>
    NVENCSTATUS release(state_t &current, void *encoder, std::set<Object *> &objects, void *handle, NVENCSTATUS unknown) {
      auto *object = static_cast<Object *>(handle);
      // The session is tested first, so a call with a dead encoder removes nothing. The erase then
      // both checks the handle and takes it out, which makes a second release of it return the
      // unknown status.
      if (!as_session(current, encoder) || !objects.erase(object)) {
        return unknown;
      }
      delete object;
      return NV_ENC_SUCCESS;
    }

    NVENCSTATUS NVENCAPI open_session_ex(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *params, void **encoder) {
      return call("NvEncOpenEncodeSessionEx", [&](state_t &current) {
        if (!params || !encoder) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER || params->apiVersion != NVENCAPI_VERSION) {
          return NV_ENC_ERR_INVALID_VERSION;
        }
        if (!params->device) {
          return NV_ENC_ERR_INVALID_DEVICE;
        }
        // Only a request that passed the checks is kept, so last() still shows the previous
        // accepted one after a refusal.
        current.last.open = *params;
        // The remaining members keep their defaults: not initialized, no picture yet, no event.
        auto *session = new session_t {params->device, params->deviceType};
        current.sessions.insert(session);
        *encoder = session;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI get_encode_guid_count(void *encoder, uint32_t *count) {
      return call("NvEncGetEncodeGUIDCount", [&](state_t &current) {
        if (!as_session(current, encoder) || !count) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        *count = static_cast<uint32_t>(current.gpu.codecs.size());
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI get_encode_guids(void *encoder, GUID *guids, uint32_t size, uint32_t *count) {
      return call("NvEncGetEncodeGUIDs", [&](state_t &current) {
        // A null array is allowed when the size is 0, as nothing will be written to it.
        if (!as_session(current, encoder) || !count || (size > 0 && !guids)) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        // Writes no more than the caller has room for. With three codecs and a size of 2, two
        // GUIDs are written and the count is 2. The explicit type is needed because the two
        // arguments may differ in type.
        auto written = std::min<std::size_t>(size, current.gpu.codecs.size());
        for (std::size_t index = 0; index < written; ++index) {
          guids[index] = current.gpu.codecs[index].guid;
        }
        *count = static_cast<uint32_t>(written);
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI get_encode_caps(void *encoder, GUID codec_guid, NV_ENC_CAPS_PARAM *params, int *value) {
      // The argument is evaluated before the body has checked anything, hence the null test here.
      // It records which capability was asked for.
      return call("NvEncGetEncodeCaps", params ? params->capsToQuery : 0, [&](state_t &current) {
        if (!value) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        if (auto status = check_params(current, encoder, params, NV_ENC_CAPS_PARAM_VER)) {
          return status;
        }
        const auto *codec = find_codec(current, codec_guid);
        if (!codec) {
          return NV_ENC_ERR_INVALID_PARAM;
        }
        // A capability missing from the table is reported as 0 with success, not as an error.
        auto found = codec->caps.find(params->capsToQuery);
        *value = found == codec->caps.end() ? 0 : found->second;
        return NV_ENC_SUCCESS;
      });
    }

    // The preset and the tuning are unnamed and ignored, so all of them yield the same
    // configuration.
    NVENCSTATUS NVENCAPI get_preset_config_ex(void *encoder, GUID codec_guid, GUID, NV_ENC_TUNING_INFO, NV_ENC_PRESET_CONFIG *preset) {
      return call("NvEncGetEncodePresetConfigEx", [&](state_t &current) {
        if (auto status = check_params(current, encoder, preset, NV_ENC_PRESET_CONFIG_VER)) {
          return status;
        }
        // The nested configuration carries its own version, and the caller has to set both before
        // the call.
        if (preset->presetCfg.version != NV_ENC_CONFIG_VER) {
          return NV_ENC_ERR_INVALID_VERSION;
        }
        if (!find_codec(current, codec_guid)) {
          return NV_ENC_ERR_INVALID_PARAM;
        }
        // A driver's preset: periodic key frames, VBR with lookahead, and values
        // the host leaves alone (the level, the AQ strength).
        auto &config = preset->presetCfg;
        // Only the fields below are written; everything else in the caller's structure stays as it
        // came in.
        config.gopLength = 250;
        config.frameIntervalP = 3;
        config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
        config.rcParams.enableLookahead = 1;
        config.rcParams.lookaheadDepth = 8;
        config.rcParams.aqStrength = 5;
        config.encodeCodecConfig.h264Config.level = 51;
        config.encodeCodecConfig.h264Config.idrPeriod = 250;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI initialize_encoder(void *encoder, NV_ENC_INITIALIZE_PARAMS *params) {
      return call("NvEncInitializeEncoder", [&](state_t &current) {
        // The configuration is read further down, so a null one is refused early. Null params pass
        // this test and are caught by check_params.
        if (params && !params->encodeConfig) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        if (auto status = check_params(current, encoder, params, NV_ENC_INITIALIZE_PARAMS_VER)) {
          return status;
        }
        if (params->encodeConfig->version != NV_ENC_CONFIG_VER) {
          return NV_ENC_ERR_INVALID_VERSION;
        }
        if (!find_codec(current, params->encodeGUID)) {
          return NV_ENC_ERR_INVALID_PARAM;
        }
        current.last.initialize = *params;
        current.last.config = *params->encodeConfig;
        // The caller's configuration may be gone when last() is read, so its contents are copied
        // on their own and the pointer is cleared in the copy.
        current.last.initialize.encodeConfig = nullptr;
        // The lookup cannot give null here, because check_params has already found the session
        // under the same lock.
        as_session(current, encoder)->initialized = true;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI register_async_event(void *encoder, NV_ENC_EVENT_PARAMS *params) {
      return call("NvEncRegisterAsyncEvent", [&](state_t &current) {
        if (auto status = check_params(current, encoder, params, NV_ENC_EVENT_PARAMS_VER)) {
          return status;
        }
        if (!params->completionEvent) {
          return NV_ENC_ERR_INVALID_EVENT;
        }
        // A session has one event; registering another replaces it.
        as_session(current, encoder)->async_event = params->completionEvent;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI unregister_async_event(void *encoder, NV_ENC_EVENT_PARAMS *params) {
      return call("NvEncUnregisterAsyncEvent", [&](state_t &current) {
        if (auto status = check_params(current, encoder, params, NV_ENC_EVENT_PARAMS_VER)) {
          return status;
        }
        auto *session = as_session(current, encoder);
        // The caller must name the event that is registered, otherwise it stays in place.
        if (session->async_event != params->completionEvent) {
          return NV_ENC_ERR_EVENT_NOT_REGISTERD;
        }
        session->async_event = nullptr;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI create_bitstream_buffer(void *encoder, NV_ENC_CREATE_BITSTREAM_BUFFER *params) {
      return call("NvEncCreateBitstreamBuffer", [&](state_t &current) {
        if (auto status = check_params(current, encoder, params, NV_ENC_CREATE_BITSTREAM_BUFFER_VER)) {
          return status;
        }
        // Starts empty and unlocked. The set owns it until destroy_bitstream_buffer or a reset
        // deletes it.
        auto *bitstream = new bitstream_t;
        current.bitstreams.insert(bitstream);
        params->bitstreamBuffer = bitstream;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI destroy_bitstream_buffer(void *encoder, NV_ENC_OUTPUT_PTR buffer) {
      return call("NvEncDestroyBitstreamBuffer", [&](state_t &current) {
        return release(current, encoder, current.bitstreams, buffer, NV_ENC_ERR_INVALID_PTR);
      });
    }

    NVENCSTATUS NVENCAPI register_resource(void *encoder, NV_ENC_REGISTER_RESOURCE *params) {
      // Records the buffer format, again with a guard since params may be null at this point.
      return call("NvEncRegisterResource", params ? params->bufferFormat : 0, [&](state_t &current) {
        if (params && !params->resourceToRegister) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        if (auto status = check_params(current, encoder, params, NV_ENC_REGISTER_RESOURCE_VER)) {
          return status;
        }
        // Keeps a copy of the description, not of the surface's bytes, which are read at each
        // encode. The copies here and in last are taken before the handle is written back, so they
        // show the request as the caller made it.
        auto *registration = new registration_t {*params};
        current.registrations.insert(registration);
        current.last.registration = *params;
        params->registeredResource = registration;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI unregister_resource(void *encoder, NV_ENC_REGISTERED_PTR resource) {
      // Existing mappings are not touched, so callers unmap first and unregister afterwards.
      return call("NvEncUnregisterResource", [&](state_t &current) {
        return release(current, encoder, current.registrations, resource, NV_ENC_ERR_RESOURCE_NOT_REGISTERED);
      });
    }

    NVENCSTATUS NVENCAPI map_input_resource(void *encoder, NV_ENC_MAP_INPUT_RESOURCE *params) {
      return call("NvEncMapInputResource", [&](state_t &current) {
        if (auto status = check_params(current, encoder, params, NV_ENC_MAP_INPUT_RESOURCE_VER)) {
          return status;
        }
        auto *registration = static_cast<registration_t *>(params->registeredResource);
        // Checked by pointer value before the registration is read.
        if (!current.registrations.contains(registration)) {
          return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
        }
        // Mapping the same registration again gives a further handle, and each needs its own
        // unmap.
        auto *mapping = new mapping_t {registration};
        current.mappings.insert(mapping);
        params->mappedResource = mapping;
        params->mappedBufferFmt = registration->params.bufferFormat;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI unmap_input_resource(void *encoder, NV_ENC_INPUT_PTR mapped) {
      return call("NvEncUnmapInputResource", [&](state_t &current) {
        return release(current, encoder, current.mappings, mapped, NV_ENC_ERR_RESOURCE_NOT_MAPPED);
      });
    }

    NVENCSTATUS NVENCAPI encode_picture(void *encoder, NV_ENC_PIC_PARAMS *params) {
      // Records the input timestamp, which lets the call list show which frame was submitted.
      return call("NvEncEncodePicture", params ? params->inputTimeStamp : 0, [&](state_t &current) {
        if (auto status = check_params(current, encoder, params, NV_ENC_PIC_PARAMS_VER)) {
          return status;
        }
        auto *session = as_session(current, encoder);
        if (!session->initialized) {
          return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
        }
        auto *mapping = static_cast<mapping_t *>(params->inputBuffer);
        auto *bitstream = static_cast<bitstream_t *>(params->outputBitstream);
        // Both handles must be live before either is dereferenced below.
        if (!current.mappings.contains(mapping) || !current.bitstreams.contains(bitstream)) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        // With an event registered, a picture without one is refused; with none registered, the
        // picture's event must be null.
        if (params->completionEvent != session->async_event) {
          return NV_ENC_ERR_INVALID_EVENT;
        }
        current.last.picture = *params;
        // True for a forced IDR or the session's first picture. The flag is updated only after all
        // the checks, so a refused attempt does not use up the first picture.
        const bool idr = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) || !session->first_picture_done;
        session->first_picture_done = true;
        // Reads the surface now, not when it was mapped, so the output reflects what was drawn
        // last before this call.
        auto surface = surface_bytes(mapping->registration->params);
        bitstream->data = bitstream_for(surface.data(), surface.size(), params->inputTimeStamp, idr);
        // The offset shifts only the reported timestamp, not the one in the bytes. With input 7
        // and an offset of 2, the data carries 7 and a lock reports 9.
        bitstream->timestamp = params->inputTimeStamp + current.gpu.output_timestamp_offset;
        bitstream->picture_type = idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
        // Signalled after the buffer is filled, so a woken waiter finds finished data; its lock
        // call waits for this one to release the mutex. With signal_completion off the encode
        // still succeeds, but the event is not set.
        if (params->completionEvent && current.gpu.signal_completion) {
          SetEvent(params->completionEvent);
        }
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI lock_bitstream(void *encoder, NV_ENC_LOCK_BITSTREAM *params) {
      return call("NvEncLockBitstream", [&](state_t &current) {
        if (auto status = check_params(current, encoder, params, NV_ENC_LOCK_BITSTREAM_VER)) {
          return status;
        }
        auto *bitstream = static_cast<bitstream_t *>(params->outputBitstream);
        if (!current.bitstreams.contains(bitstream)) {
          return NV_ENC_ERR_INVALID_PTR;
        }
        // Refused until unlock_bitstream clears the flag, and the caller's structure is left
        // unfilled.
        if (bitstream->locked) {
          return NV_ENC_ERR_LOCK_BUSY;
        }
        bitstream->locked = true;
        // Points straight into the buffer's storage, so it is good only until the next encode into
        // this buffer or its destruction. A buffer not yet encoded into reports a size of 0.
        params->bitstreamBufferPtr = bitstream->data.data();
        params->bitstreamSizeInBytes = static_cast<uint32_t>(bitstream->data.size());
        params->outputTimeStamp = bitstream->timestamp;
        params->pictureType = bitstream->picture_type;
        current.last.lock = *params;
        return NV_ENC_SUCCESS;
      });
    }

    NVENCSTATUS NVENCAPI unlock_bitstream(void *encoder, NV_ENC_OUTPUT_PTR buffer) {
      // Does not use call(), because that would return an injected status before the flag could be
      // cleared.
      auto &current = state();
      std::lock_guard lock {current.mutex};
      auto *bitstream = static_cast<bitstream_t *>(buffer);
      // The buffer is released whatever the injected status says.
      if (current.bitstreams.contains(bitstream)) {
        bitstream->locked = false;
      }
      if (auto status = enter(current, "NvEncUnlockBitstream")) {
        return status;
      }
      // Unlocking a live buffer that is not locked succeeds.
      if (!as_session(current, encoder) || !current.bitstreams.contains(bitstream)) {
        return NV_ENC_ERR_INVALID_PTR;
      }
      return NV_ENC_SUCCESS;
    }

    NVENCSTATUS NVENCAPI invalidate_ref_frames(void *encoder, uint64_t timestamp) {
      // Only records the timestamp and checks the session; later pictures are not affected.
      return call("NvEncInvalidateRefFrames", timestamp, [&](state_t &current) {
        return as_session(current, encoder) ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PTR;
      });
    }

    NVENCSTATUS NVENCAPI destroy_encoder(void *encoder) {
      return call("NvEncDestroyEncoder", [&](state_t &current) {
        // The encoder is both the session to check and the object to free, so a second destroy
        // fails the check and returns the invalid pointer status.
        return release(current, encoder, current.sessions, encoder, NV_ENC_ERR_INVALID_PTR);
      });
    }

    NVENCSTATUS NVENCAPI create_instance(NV_ENCODE_API_FUNCTION_LIST *list) {
      {
        // The inner block limits the lock to recording the call and looking up the failure;
        // filling the caller's table needs no shared state.
        auto &current = state();
        std::lock_guard lock {current.mutex};
        if (auto status = enter(current, "NvEncodeAPICreateInstance")) {
          return status;
        }
      }
      if (!list) {
        return NV_ENC_ERR_INVALID_PTR;
      }
      // The caller sets the version beforehand, and nothing is written to the table if it differs.
      if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
      }
      // Only the entry points implemented here are assigned; other slots keep the value the caller
      // gave them.
      list->nvEncOpenEncodeSessionEx = &open_session_ex;
      list->nvEncGetEncodeGUIDCount = &get_encode_guid_count;
      list->nvEncGetEncodeGUIDs = &get_encode_guids;
      list->nvEncGetEncodeCaps = &get_encode_caps;
      list->nvEncGetEncodePresetConfigEx = &get_preset_config_ex;
      list->nvEncInitializeEncoder = &initialize_encoder;
      list->nvEncRegisterAsyncEvent = &register_async_event;
      list->nvEncUnregisterAsyncEvent = &unregister_async_event;
      list->nvEncCreateBitstreamBuffer = &create_bitstream_buffer;
      list->nvEncDestroyBitstreamBuffer = &destroy_bitstream_buffer;
      list->nvEncRegisterResource = &register_resource;
      list->nvEncUnregisterResource = &unregister_resource;
      list->nvEncMapInputResource = &map_input_resource;
      list->nvEncUnmapInputResource = &unmap_input_resource;
      list->nvEncEncodePicture = &encode_picture;
      list->nvEncLockBitstream = &lock_bitstream;
      list->nvEncUnlockBitstream = &unlock_bitstream;
      list->nvEncInvalidateRefFrames = &invalidate_ref_frames;
      list->nvEncDestroyEncoder = &destroy_encoder;
      return NV_ENC_SUCCESS;
    }

    // Capabilities left out of this table read as 0 through get_encode_caps.
    codec_t capable_codec(const GUID &guid) {
      return {guid, {
        {NV_ENC_CAPS_WIDTH_MAX, 4096},
        {NV_ENC_CAPS_HEIGHT_MAX, 4096},
        {NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, 1},
        {NV_ENC_CAPS_SUPPORT_YUV444_ENCODE, 1},
        {NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT, 1},
        {NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, 1},
        {NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION, 1},
        {NV_ENC_CAPS_NUM_ENCODER_ENGINES, 1},
        {NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE, 1},
        {NV_ENC_CAPS_SUPPORT_CABAC, 1},
        {NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES, 1},
        {NV_ENC_CAPS_SUPPORT_INTRA_REFRESH, 1},
        {NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH, 1},
      }};
    }
  }  // namespace

  gpu_t default_gpu() {
    gpu_t gpu;
    // get_encode_guids reports the codecs in this order, so a caller with room for only one
    // receives H.264.
    gpu.codecs = {capable_codec(NV_ENC_CODEC_H264_GUID), capable_codec(NV_ENC_CODEC_HEVC_GUID), capable_codec(NV_ENC_CODEC_AV1_GUID)};
    return gpu;
  }

  void set_cap(gpu_t &gpu, NV_ENC_CAPS cap, int value) {
    for (auto &codec : gpu.codecs) {
      // Adds the capability where it is absent and overwrites it otherwise. It works on the
      // caller's description, so it has to run before install() for the runtime to see it.
      codec.caps[cap] = value;
    }
  }

  void install(gpu_t gpu) {
    auto &current = state();
    // Read before the description is moved into the state, since a moved-from object should not be
    // relied on.
    const bool with_entry_point = gpu.with_entry_point;
    {
      // Released before the module is installed, so the module registry is not entered with the
      // lock held. Recorded calls and live objects from earlier are kept.
      std::lock_guard lock {current.mutex};
      current.gpu = std::move(gpu);
    }
    modules::module_t module {"nvEncodeAPI64.dll", {}};
    // Without the entry point the module is still installed, but with no exports, which lets a
    // caller meet a library that lacks the function.
    if (with_entry_point) {
      module.exports.emplace_back("NvEncodeAPICreateInstance", &create_instance);
    }
    modules::install(std::move(module));
  }

  std::vector<call_t> calls() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    // Returned by value, so the list does not change under the caller while further calls are
    // recorded.
    return current.calls;
  }

  std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (auto &call : calls()) {
      // Moving the names out is harmless because calls() returned a temporary copy. Injected
      // failures are included, in call order.
      names.push_back(std::move(call.function));
    }
    return names;
  }

  void clear_calls() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    // Clears the call list only; the last structures and the live objects stay.
    current.calls.clear();
  }

  last_t last() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    return current.last;
  }

  alive_t alive() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    alive_t counts;
    counts.sessions = static_cast<int>(current.sessions.size());
    counts.registrations = static_cast<int>(current.registrations.size());
    counts.mappings = static_cast<int>(current.mappings.size());
    counts.bitstreams = static_cast<int>(current.bitstreams.size());
    for (auto *session : current.sessions) {
      // Counts sessions that still have an event registered, not the events themselves. Destroying
      // a session takes its event out of the count.
      counts.async_events += session->async_event ? 1 : 0;
    }
    return counts;
  }

  std::vector<std::uint8_t> bitstream_for(const std::uint8_t *surface, std::size_t size, std::uint64_t frame_index, bool idr) {
    std::vector<std::uint8_t> bytes {'N', 'V', static_cast<std::uint8_t>(idr ? 'I' : 'P')};
    const auto hash = fnv1a(surface, size);
    for (int shift = 0; shift < 64; shift += 8) {
      // Lowest byte first, whatever the machine's own order: index 258 becomes 2, 1 and then six
      // zeros.
      bytes.push_back(static_cast<std::uint8_t>(frame_index >> shift));
    }
    for (int shift = 0; shift < 64; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(hash >> shift));
    }
    return bytes;
  }
}  // namespace winsim::nvenc
