/*
 * Pins down the readings that need no real network or power supply: metering values, addresses
 * built from URLs, and power states read from a fake sysfs tree. One test asks the real machine,
 * and so checks only what holds for any answer. The tables pass a name or the URL to SCOPED_TRACE,
 * so a failure says which row broke.
 */
#include "agent/probes.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

TEST(Metered, NetworkManagerAndConnectionCostReadings) {
  struct Case {
    const char* name;
    MeteredState got;
    MeteredState want;
  };
  // Combined bits show the precedence: 0x20001 has no metering bit and counts as unrestricted,
  // while 0x40001 has roaming set, which outweighs unrestricted.
  const Case cases[] = {
      {"NetworkManager unknown", meteredFromNetworkManager(0), {false, false}},
      {"NetworkManager yes", meteredFromNetworkManager(1), {true, true}},
      {"NetworkManager no", meteredFromNetworkManager(2), {false, true}},
      {"NetworkManager guessed yes", meteredFromNetworkManager(3), {true, true}},
      {"NetworkManager guessed no", meteredFromNetworkManager(4), {false, true}},
      {"NetworkManager value from a later version", meteredFromNetworkManager(9), {false, false}},
      {"cost unknown", meteredFromCost(0), {false, false}},
      {"cost unrestricted", meteredFromCost(0x1), {false, true}},
      {"cost unrestricted but congested", meteredFromCost(0x1 | 0x20000), {false, true}},
      {"cost fixed (a data plan)", meteredFromCost(0x2), {true, true}},
      {"cost variable", meteredFromCost(0x4), {true, true}},
      {"cost unrestricted while roaming", meteredFromCost(0x1 | 0x40000), {true, true}},
      {"cost over the data limit", meteredFromCost(0x2 | 0x10000), {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.metered, c.want.metered);
    EXPECT_EQ(c.got.known, c.want.known);
  }
}

TEST(DialAddress, AddsTheSchemesPortAndBracketsIPv6) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The last three rows give an empty address for different reasons: no host before the path, no
  // scheme, and port 99999 above the limit of 65535.
  const Case cases[] = {
      {"https://backup.lan/dav/x", "backup.lan:443"},
      {"http://backup.lan/dav", "backup.lan:80"},
      {"https://backup.lan:8443/dav", "backup.lan:8443"},
      {"https://user:pw@10.0.0.2:9000", "10.0.0.2:9000"},
      {"https://[fe80::1]/dav", "[fe80::1]:443"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"HTTP://x", "x:443"},
      {"https:///dav", ""},
      {"not a url", ""},
      {"https://host:99999/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(dialAddress(c.url), c.want);
  }
}

TEST(PowerProbe, ReadsMainsAndBatteriesFromSysfs) {
  struct Supply {
    const char* name;
    const char* type;
    const char* field;  // "online" for mains, "status" for batteries
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    PowerState want;
  };
  // A full battery alone proves nothing about mains, so it is unknown, while an offline mains
  // supply beside a battery is a definite no.
  const Case cases[] = {
      {"mains online", {{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Charging"}}, {true, true}},
      {"mains offline", {{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}}, {false, true}},
      {"only a discharging battery", {{"BAT0", "Battery", "status", "Discharging"}}, {false, true}},
      {"only a full battery", {{"BAT0", "Battery", "status", "Full"}}, {false, false}},
      {"nothing readable", {}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, as supplies left from an earlier one would change the result.
    testing::TempDir dir;
    for (const auto& s : c.supplies) {
      // The newline imitates sysfs and exercises the trimming.
      dir.Write(std::string(s.name) + "/type", std::string(s.type) + "\n");
      dir.Write(std::string(s.name) + "/" + s.field, std::string(s.value) + "\n");
    }
    PowerState got = powerFromSysfs(dir.path().string());
    EXPECT_EQ(got.onAC, c.want.onAC);
    EXPECT_EQ(got.known, c.want.known);
  }
  // A folder that cannot be opened takes the early return, before any supply is looked at.
  EXPECT_FALSE(powerFromSysfs("/no/such/folder").known);
}

TEST(PowerProbe, AnswersOnThisMachineWithoutFailing) {
  PowerState p = onACPower();
  // The default state has onAC false, so an unknown answer must too; a known one can be either.
  if (!p.known) {
    EXPECT_FALSE(p.onAC);
  }
}

}  // namespace
}  // namespace fh::agent
