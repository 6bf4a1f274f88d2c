// Two conveniences for using the C API from C++.
#pragma once

#include <qavra/qavra.h>

#include <memory>
#include <stdexcept>
#include <string>

inline std::string describe(QavraError error) {
  return qavra_error_to_string(error) + (" (" + std::to_string(error) + ")");
}

/// A call of the library that failed.
struct Failure : std::runtime_error {
  Failure(QavraError code, const std::string& what) : std::runtime_error(what), error(code) {}
  QavraError error;
};

inline void check(QavraError error, const char* doing) {
  if (error) throw Failure(error, std::string("cannot ") + doing + ": " + describe(error));
}

/// Owns an object of the library, and destroys it with the function that it is given.
template <typename T>
using Handle = std::unique_ptr<T, void (*)(T*)>;

template <typename T, typename Create>
Handle<T> make(Create create, void (*destroy)(T*), const char* doing) {
  T* object = nullptr;
  check(create(&object), doing);
  return {object, destroy};
}
