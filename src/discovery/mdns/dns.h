// The few DNS wire-format pieces a one-shot service query needs: the question and a bounded reader of answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"

namespace fh::discovery::mdns {

inline constexpr std::string_view kService = "_fernhollow._tcp.local.";
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeSRV = 33;

// One resource record; only the fields of its type are filled.
struct Record {
  std::string name;  // dotted, with its final "."; ".", "\" and control bytes inside a label are escaped
  uint16_t type = 0;
  uint16_t cls = 0;
  std::string target;             // PTR and SRV
  uint16_t port = 0;              // SRV
  std::array<uint8_t, 4> ipv4{};  // A
};

// A standard query (ID 0, no flags) with one question for `name`, type PTR, class IN with the
// unicast-response bit. Fails only for a name that cannot be written (a label over 63 bytes).
std::optional<std::vector<uint8_t>> BuildQuery(std::string_view name);

// The answer records followed by the additional records of one message; authority records are
// passed over. Nullopt for anything malformed: every length, count and compression pointer is
// checked against the datagram, and pointers may only lead backwards, so no input loops.
std::optional<std::vector<Record>> ParseAnswers(std::span<const uint8_t> msg);

// Servers from the records of every reply, in the order of the PTR answers: an instance needs
// an SRV record and an A record for the SRV's target; an address and port is listed once.
std::vector<Server> ServersFrom(const std::vector<Record>& records);

}  // namespace fh::discovery::mdns
