#include "platform/SoundLibrary.h"

#include <dlfcn.h>

namespace qv::platform {
namespace {

extern "C" void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using SetAlsaErrorHandler = int (*)(AlsaErrorHandler);

}  // namespace

void SilenceSoundLibraryMessages() {
  // The sound library loads libasound at run time by this name; loading it first gives both the
  // same instance, so the handler set here is the one it uses. Never closed: the handler must
  // stay for the life of the process.
  void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!library) return;
  if (auto set = reinterpret_cast<SetAlsaErrorHandler>(dlsym(library, "snd_lib_error_set_handler"))) {
    set(&IgnoreAlsaMessage);
  }
}

}  // namespace qv::platform
