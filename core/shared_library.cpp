/*
 * Wraps dlopen() and dlsym(), keeping the loader's message in error_ when either fails.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace orvanta {

SharedLibrary::SharedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = why ? why : soname;
  }
}

void* SharedLibrary::symbol(const char* name) {
  // error_ keeps the reason why opening failed.
  if (!handle_) return nullptr;
  ::dlerror();
  // The dlerror() call before this discards older messages.
  void* address = ::dlsym(handle_, name);
  if (!address) {
    const char* why = ::dlerror();
    error_ = why ? why : name;
  }
  return address;
}

}  // namespace orvanta
