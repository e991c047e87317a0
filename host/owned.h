// Owned<T, Free>: a unique_ptr that releases a C library's object with its own free function
// (OpenSSL's X509_free, PKCS7_free, ...), for the host code and the tests built over it.
#pragma once

#include <memory>

namespace host {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T *object) const {
    Free(object);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

} // namespace host
