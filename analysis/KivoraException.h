#pragma once

#include <stdexcept>
#include <string>

namespace kivora {

// Codes carried by every failure the library raises itself.
enum ErrorCode : int {
    FileNotFound = 1,
    InvalidFormat = 2,
    DecodeFailed = 3,
    InvalidParameter = 4,
    OutOfMemory = 5,
};

// The library's one exception type: a runtime error with a numeric code.
class KivoraException : public std::runtime_error {
public:
    KivoraException(ErrorCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    ~KivoraException() override = default;

    int code() const noexcept { return code_; }

private:
    int code_;
};

// Shorthand for the most common failure.
[[noreturn]] inline void throw_invalid_parameter() {
    throw KivoraException(InvalidParameter, "Invalid parameter");
}

}  // namespace kivora
