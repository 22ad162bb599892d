#pragma once

#include <string>

#include "error/error_value.hpp"

namespace tessalin {

// A safetensors file whose header or layout is invalid; the message describes the fault.
class SafetensorsError final : public ErrorValue {
public:
    explicit SafetensorsError(std::string description) : description_(std::move(description)) {}
    std::string message() const override { return description_; }
    std::string debug() const override { return "SafetensorsError(" + debug_quote(description_) + ")"; }

private:
    std::string description_;
};

// A failure of the WAV file writer.
class WavError final : public ErrorValue {
public:
    explicit WavError(std::string description) : description_(std::move(description)) {}
    std::string message() const override { return description_; }
    std::string debug() const override { return "WavError(" + debug_quote(description_) + ")"; }

private:
    std::string description_;
};

}  // namespace tessalin
