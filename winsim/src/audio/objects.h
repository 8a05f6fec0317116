/**
 * @file winsim/src/audio/objects.h
 * @brief Creating the audio model's COM objects.
 */
#pragma once

#include <string>

#include <mmdeviceapi.h>

namespace winsim::audio::model {

  HRESULT create_enumerator(REFIID iid, void **object);
  HRESULT create_policy_config(REFIID iid, void **object);
  IMMDevice *create_device(std::u16string id);
  HRESULT create_audio_client(std::u16string endpoint_id, REFIID iid, void **object);

  /// The error for an id that names no endpoint (element not found).
  inline constexpr HRESULT not_found = static_cast<HRESULT>(0x80070490);

}  // namespace winsim::audio::model
