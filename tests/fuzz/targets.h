/// The checks that the fuzz targets are made of. Each takes bytes that a peer or a server controls, and aborts when a
/// promise of the code under test does not hold.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

/// Like assert, but in every build type.
#define REQUIRE(...) ((__VA_ARGS__) ? void() : ::qavra::fuzz::fail(#__VA_ARGS__, __FILE__, __LINE__))

namespace qavra::fuzz {

using Input = std::span<const std::uint8_t>;

[[noreturn]] void fail(const char* condition, const char* file, int line);

inline std::string_view text_of(Input input) { return {reinterpret_cast<const char*>(input.data()), input.size()}; }

inline bool is_inside(Input part, Input whole) {
  const std::less_equal<> in_order;
  return in_order(whole.data(), part.data()) && in_order(part.data() + part.size(), whole.data() + whole.size());
}

void channel_message(Input input);
void connect_string(Input input);
void engine_candidate(Input input);
void http_response(Input input);
void http_url(Input input);
void service_reply(Input input);

void channel_open(Input input);
void ice_url(Input input);
void sdp(Input input);
void signal_message(Input input);

void nal_units(Input input);
void peer(Input input);
void upload_reply(Input input);

}  // namespace qavra::fuzz
