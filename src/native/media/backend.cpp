#include "native/media/backend.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace native::media {

namespace {

constexpr const char* kLibrary = "libvorn_media.so";

// The folder of the binary (extension module or program) that holds this code.
std::string own_folder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&own_folder), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

const Backend& backend() {
  static std::once_flag once;
  static const Backend* loaded = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::string beside = own_folder() + kLibrary;
    void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      failure = dlerror();
      handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle) return;
    auto entry = reinterpret_cast<const Backend* (*)()>(dlsym(handle, "vorn_media_backend"));
    if (entry) loaded = entry();
    if (!loaded) failure = "it has no entry point";
  });
  if (!loaded) throw MediaError(MediaError::Kind::Unavailable, "the media library cannot be loaded: " + failure);
  return *loaded;
}

}  // namespace native::media
