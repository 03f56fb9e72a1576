// The sound service's lifecycle and its output device: start-up, device choice, pause, shutdown.
#include "audio/AudioSystem.h"

#include <cwctype>

#include "app/core/Log.h"
#include "audio/AudioSystemImpl.h"
#include "platform/SoundLibrary.h"
#include "audio/OutputDevice.h"

namespace qv {

namespace {

/// The output format of the device and the engine.
constexpr ma_uint32 kSampleRate = 48000;
constexpr ma_uint32 kChannels = 2;

constexpr const char* kUnavailable = "Audio device unavailable - running without sound";
constexpr const char* kDefaultOutputName = "the default output";

/// miniaudio's device thread: the engine mixes the requested frames straight into the output.
void DataCallback(ma_device* device, void* output, const void* /*input*/, ma_uint32 frameCount) {
  ma_engine_read_pcm_frames(static_cast<ma_engine*>(device->pUserData), output, frameCount, nullptr);
}

/// WASAPI identifies devices by wide strings, compared case-insensitively.
bool SameWasapiId(const ma_wchar_win32* id, const std::wstring& wanted) {
  size_t i = 0;
  for (; i < 64 && id[i] != 0; ++i) {
    if (i >= wanted.size() ||
        std::towlower(static_cast<wint_t>(id[i])) != std::towlower(static_cast<wint_t>(wanted[i]))) {
      return false;
    }
  }
  return i == wanted.size();
}

}  // namespace

AudioSystem::AudioSystem() : impl_(std::make_unique<Impl>()) {}

AudioSystem::~AudioSystem() { Shutdown(); }

bool AudioSystem::Init() { return impl_->Start(nullptr, 0); }

bool AudioSystem::Impl::Start(const ma_backend* backends, ma_uint32 backendCount) {
  if (initialised) return true;
  // Without a sound card, ALSA would print dozens of lines before our one warning.
  platform::SilenceSoundLibraryMessages();
  if (ma_context_init(backends, backendCount, nullptr, &context) != MA_SUCCESS) {
    Log(kLogWarn, "%s", kUnavailable);
    return false;
  }
  contextOpen = true;
  if (!OpenDevice(nullptr)) {
    ma_context_uninit(&context);
    contextOpen = false;
    Log(kLogWarn, "%s", kUnavailable);
    return false;
  }
  deviceOpen = true;

  // The engine borrows the device and, as by default, starts it.
  ma_engine_config config = ma_engine_config_init();
  config.pDevice = &device;
  config.listenerCount = 1;
  if (ma_engine_init(&config, &engine) != MA_SUCCESS) {
    ma_device_uninit(&device);
    ma_context_uninit(&context);
    deviceOpen = contextOpen = false;
    Log(kLogWarn, "%s", kUnavailable);
    return false;
  }
  ma_sound_group_init(&engine, MA_SOUND_FLAG_NO_SPATIALIZATION, nullptr, &group);
  initialised = true;
  return true;
}

bool AudioSystem::Impl::StartWithoutDevice() {
  if (initialised) return true;
  ma_engine_config config = ma_engine_config_init();
  config.noDevice = MA_TRUE;
  config.channels = kChannels;
  config.sampleRate = kSampleRate;
  config.listenerCount = 1;
  if (ma_engine_init(&config, &engine) != MA_SUCCESS) return false;
  ma_sound_group_init(&engine, MA_SOUND_FLAG_NO_SPATIALIZATION, nullptr, &group);
  initialised = true;
  return true;
}

bool AudioSystem::Impl::OpenDevice(const ma_device_id* id) {
  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.playback.format = ma_format_f32;
  config.playback.channels = kChannels;
  config.playback.pDeviceID = id;
  config.sampleRate = kSampleRate;
  config.dataCallback = DataCallback;
  config.pUserData = &engine;
  return ma_device_init(&context, &config, &device) == MA_SUCCESS;
}

void AudioSystem::SetPaused(bool paused) {
  Impl& s = *impl_;
  if (!s.initialised) return;
  s.paused = paused;
  if (!s.deviceOpen) return;
  if (paused) {
    ma_device_stop(&s.device);
  } else {
    ma_device_start(&s.device);
  }
}

bool AudioSystem::SelectOutputDevice(const std::wstring& deviceId, const std::vector<std::string>& nameHints) {
  Impl& s = *impl_;
  if (!s.initialised || !s.contextOpen) return false;

  bool chosen = false;
  ma_device_id chosenId{};
  std::string name = kDefaultOutputName;

  if (!deviceId.empty() || !nameHints.empty()) {
    ma_device_info* devices = nullptr;
    ma_uint32 count = 0;
    if (ma_context_get_devices(&s.context, &devices, &count, nullptr, nullptr) != MA_SUCCESS) {
      return false;
    }
    if (!deviceId.empty() && s.context.backend == ma_backend_wasapi) {
      for (ma_uint32 i = 0; i < count && !chosen; ++i) {
        if (SameWasapiId(devices[i].id.wasapi, deviceId)) {
          chosen = true;
          chosenId = devices[i].id;
          name = devices[i].name;
        }
      }
    }
    if (!chosen) {
      std::vector<std::string> names;
      names.reserve(count);
      for (ma_uint32 i = 0; i < count; ++i) names.emplace_back(devices[i].name);
      const int found = audio::FindDeviceByHints(names, nameHints);
      if (found < 0) return false;
      chosen = true;
      chosenId = devices[found].id;
      name = names[found];
    }
  }

  // Uninitialising stops the device thread before the engine's device is replaced in place.
  if (s.deviceOpen) ma_device_uninit(&s.device);
  s.deviceOpen = s.OpenDevice(chosen ? &chosenId : nullptr);
  if (!s.deviceOpen) {
    Log(kLogWarn, "Audio: couldn't open %s; back to the default output", name.c_str());
    name = kDefaultOutputName;
    s.deviceOpen = s.OpenDevice(nullptr);
    if (!s.deviceOpen) {
      Log(kLogWarn, "%s", kUnavailable);
      return false;
    }
  }
  if (!s.paused) ma_device_start(&s.device);
  Log(kLogInfo, "Audio: playing through %s", name.c_str());
  // Reaching here means a device was chosen or the default output was asked for: the output was
  // reopened, even when the default output took the place of a chosen device that failed.
  return true;
}

void AudioSystem::Shutdown() {
  Impl& s = *impl_;
  if (!s.initialised) return;
  s.sceneSounds.clear();
  s.oneShots.clear();
  s.fadingMusic.clear();
  s.music.reset();
  s.musicPath.clear();
  ma_sound_group_uninit(&s.group);
  // Stops the borrowed device first, so the device thread no longer reads the engine.
  ma_engine_uninit(&s.engine);
  if (s.deviceOpen) ma_device_uninit(&s.device);
  if (s.contextOpen) ma_context_uninit(&s.context);
  s.deviceOpen = s.contextOpen = false;
  s.initialised = false;
}

}  // namespace qv
