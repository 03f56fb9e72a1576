#pragma once
// JSON that crosses the network. A host is reachable by anyone on the network, so nothing a peer
// sends may crash or stall the receiver: text is parsed without exceptions and with a nesting
// limit, and everything written replaces invalid UTF-8 instead of throwing.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/core/Utf8.h"

namespace qv::net {

/// Deepest nesting of arrays and objects accepted from a peer. Parsing is iterative, but copying,
/// comparing and writing a value recurse once per level, so a value nested a million deep from
/// a hostile peer would overflow the stack later.
inline constexpr int kMaxJsonDepth = 64;

/// Largest packet (bytes) the transport sends or accepts on any peer, on host and client. A
/// bigger incoming packet is dropped by the transport before it is reassembled.
inline constexpr std::size_t kMaxPacketBytes = 256 * 1024;

/// Longest player name in bytes; longer names are cut (see CutUtf8).
inline constexpr std::size_t kMaxNameBytes = 32;

/// Parses a peer's JSON text. Malformed text, invalid UTF-8 inside strings and nesting deeper
/// than kMaxJsonDepth all yield a discarded value (`is_discarded()`); nothing throws.
nlohmann::json ParseJson(std::string_view text);

/// Compact JSON text (keys in ascending order, non-ASCII written as UTF-8); invalid UTF-8 in
/// strings is written as U+FFFD.
std::string DumpJson(const nlohmann::json& value);

/// Names from peers are cut with the program's one UTF-8 cut.
using ::qv::CutUtf8;

}  // namespace qv::net
