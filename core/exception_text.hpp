// The text of a caught exception, for the logs and for the user.
#pragma once

#include <exception>
#include <string>

namespace orvanta {

// what() of a standard exception; "unbekannter Fehler" for anything else.
inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unbekannter Fehler";
  }
}

}  // namespace orvanta
