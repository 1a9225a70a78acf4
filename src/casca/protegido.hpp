// Running a handler of the application from the shell's own loop: nothing it
// throws leaves the call (a GLib callback, an event fan-out).
#pragma once

#include <exception>
#include <string>

#include "comum/texto.hpp"

namespace casca {

// Runs f; an exception that it throws is written to the log with the tag
// "[casca] " as "onde: text". True when f returned normally.
template <class F>
bool protegido(const char* onde, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        comum::log_linha("[casca] ", std::string(onde) + ": " + e.what());
    } catch (...) {
        comum::log_linha("[casca] ", std::string(onde) + ": erro desconhecido");
    }
    return false;
}

}  // namespace casca
