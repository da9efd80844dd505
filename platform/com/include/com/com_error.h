// _com_error: a result code carried as an exception. Used inside components
// to leave a routine early; every interface method catches it at its edge and
// returns the code. Success codes may travel this way too.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "com/hresult.h"

class _com_error : public std::exception {
 public:
  explicit _com_error(HRESULT hr, const char* file = nullptr, int line = 0) : hr_(hr), file_(file), line_(line) {}
  HRESULT Error() const noexcept { return hr_; }
  const char* File() const noexcept { return file_; }
  int Line() const noexcept { return line_; }
  const char* what() const noexcept override;

 private:
  HRESULT hr_;
  const char* file_;
  int line_;
  mutable std::string what_;
};

// Throws a _com_error that records where it was raised.
#define COM_THROW(hr) throw ::_com_error((hr), __FILE__, __LINE__)

// Throws when hr is a failure code; passes success codes through.
inline HRESULT CheckHr(HRESULT hr, const char* file = nullptr, int line = 0) {
  if (FAILED(hr)) throw _com_error(hr, file, line);
  return hr;
}
#define COM_CHECK(expr) ::CheckHr((expr), __FILE__, __LINE__)

// Runs body and turns what it throws into a result code: the carried code of
// a _com_error, E_OUTOFMEMORY for bad_alloc, E_UNEXPECTED for anything else.
template <class F>
HRESULT ComMethodEdge(F&& body) noexcept {
  try {
    return body();
  } catch (const _com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}
