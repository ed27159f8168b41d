/*
 * Checks the DNS query bytes, the path from reply datagrams to servers, and the refusal of
 * malformed messages. Well-formed replies come from the Reply builder, while compressed and broken
 * messages are written byte by byte, because there the exact offsets matter. The server tests run
 * ParseAnswers on each datagram and hand the pooled records to ServersFrom, so both are checked
 * together. Messages that must be refused go to ParseAnswers alone.
 */
#include "discovery/mdns/dns.h"

#include <gtest/gtest.h>

#include "discovery/mdns/testdata_builder.h"

namespace fh::discovery::mdns {
namespace {

using testdata::Reply;

const std::string kInst = "Office Backup._fernhollow._tcp.local.";

// Each datagram is parsed on its own, since compression offsets count from its own start, and the
// records are then joined as one set. A datagram that does not parse fails the test but does not
// stop the rest.
std::vector<Server> serversOf(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<Record> all;
  for (const auto& d : datagrams) {
    auto recs = ParseAnswers(d);
    EXPECT_TRUE(recs) << "datagram did not parse";
    if (recs) all.insert(all.end(), recs->begin(), recs->end());
  }
  return ServersFrom(all);
}

TEST(Dns, QueryBytes) {
  auto q = BuildQuery(kService);
  ASSERT_TRUE(q);
  // The twelve header bytes are zero apart from the low byte of the question count.
  std::vector<uint8_t> want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Written without the final dot that kService has; both forms must give the same bytes.
  auto name = Reply::nameBytes("_fernhollow._tcp.local");
  want.insert(want.end(), name.begin(), name.end());
  want.insert(want.end(), {0, 12, 0x80, 0x01});
  EXPECT_EQ(*q, want);
  // A label length of 64 is one more than the 63 allowed.
  EXPECT_FALSE(BuildQuery(std::string(64, 'x') + ".local."));
}

TEST(Dns, RepliesToServers) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<Server> want;
  };
  const Server office{"Office Backup", "192.0.2.10:8443", "nas.local:8443"};
  // The last argument of srv and a picks the section: 1 is authority, 2 is additional. In the case
  // with two servers the SRV records come in the opposite order to the PTRs, so a result that
  // followed the SRVs would be noticed. The AAAA case expects no server because only IPv4
  // addresses are joined.
  const Case cases[] = {
      {"one reply with all records",
       {Reply().ptr(kService, kInst).srv(kInst, 8443, "nas.local.").a("nas.local.", {192, 0, 2, 10}).bytes()},
       {office}},
      {"records in the additional section",
       {Reply().ptr(kService, kInst).srv(kInst, 8443, "nas.local.", 2).a("nas.local.", {192, 0, 2, 10}, 2).bytes()},
       {office}},
      {"records in separate datagrams",
       {Reply().ptr(kService, kInst).bytes(), Reply().srv(kInst, 8443, "nas.local.").bytes(),
        Reply().a("nas.local.", {192, 0, 2, 10}).bytes()},
       {office}},
      {"same server on two interfaces",
       {Reply().ptr(kService, kInst).srv(kInst, 8443, "nas.local.").a("nas.local.", {192, 0, 2, 10}).bytes(),
        Reply().ptr(kService, kInst).srv(kInst, 8443, "nas.local.").a("nas.local.", {192, 0, 2, 10}).bytes()},
       {office}},
      {"target with only an AAAA record",
       {Reply().ptr(kService, kInst).srv(kInst, 8443, "nas.local.").aaaa("nas.local.").bytes()},
       {}},
      {"PTR without SRV", {Reply().ptr(kService, kInst).a("nas.local.", {192, 0, 2, 10}).bytes()}, {}},
      {"records in the authority section are ignored",
       {Reply().ptr(kService, kInst).srv(kInst, 8443, "nas.local.", 1).a("nas.local.", {192, 0, 2, 10}, 2).bytes()},
       {}},
      {"two servers keep the PTR order",
       {Reply()
            .ptr(kService, "B._fernhollow._tcp.local.")
            .ptr(kService, "A._fernhollow._tcp.local.")
            .srv("A._fernhollow._tcp.local.", 1, "a.local.")
            .srv("B._fernhollow._tcp.local.", 2, "b.local.")
            .a("a.local.", {10, 0, 0, 1})
            .a("b.local.", {10, 0, 0, 2})
            .bytes()},
       {{"B", "10.0.0.2:2", "b.local:2"}, {"A", "10.0.0.1:1", "a.local:1"}}},
      {"instance outside the service keeps its whole name",
       {Reply().ptr(kService, "plain.example.").srv("plain.example.", 9, "h.").a("h.", {10, 0, 0, 9}).bytes()},
       {{"plain.example", "10.0.0.9:9", "h:9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serversOf(c.datagrams), c.want);
  }
}

TEST(Dns, CompressedNames) {
  // Owner names point back at the question's name; the SRV target at the A record's owner.
  std::vector<uint8_t> m = {0, 0, 0x84, 0, 0, 1, 0, 3, 0, 0, 0, 0};
  // The question's name starts right after the 12-byte header, which is why the pointers below use
  // offset 12.
  auto q = Reply::nameBytes("_fernhollow._tcp.local");
  m.insert(m.end(), q.begin(), q.end());
  m.insert(m.end(), {0, 12, 0, 1});
  // PTR: owner -> 12; target "x" + pointer to 12
  m.insert(m.end(), {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'x', 0xC0, 12});
  // The PTR's data is the last four bytes so far, a one-letter label and a pointer, so the
  // instance name starts there, at byte 52.
  size_t inst = m.size() - 4;
  // A record for "h.local": owner written out here
  size_t hostAt = m.size();
  // The owner name is spelled out so that the SRV target can point back to it, at byte 56. Both
  // offsets are under 256 and fit in the second byte of a pointer, with C0 as the first.
  m.insert(m.end(), {1, 'h', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 1, 2, 3});
  // SRV: owner -> instance name, target -> host
  m.insert(m.end(), {0xC0, static_cast<uint8_t>(inst),  0, 33, 0, 1, 0, 0, 0, 10, 0, 8, 0, 0, 0, 0, 0x1F, 0x90,
                     0xC0, static_cast<uint8_t>(hostAt)});
  auto recs = ParseAnswers(m);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ((*recs)[0].target, "x._fernhollow._tcp.local.");
  EXPECT_EQ(ServersFrom(*recs), (std::vector<Server>{{"x", "10.1.2.3:8080", "h.local:8080"}}));
}

// Every one of these must be refused without reading outside the datagram or looping.
TEST(Dns, HostilePacketsAreRefused) {
  auto good = Reply().ptr(kService, kInst).srv(kInst, 8443, "nas.local.").a("nas.local.", {192, 0, 2, 10}).bytes();
  // Announces no questions and one answer, so the tail given to `with` is read as a record
  // starting at byte 12. The pointer offsets in the cases count from there.
  std::vector<uint8_t> header = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto with = [&](std::vector<uint8_t> tail) {
    auto m = header;
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> msg;
  };
  // The self-pointer at byte 12 leads to 12, and the forward one to 14. In the ring, a label at 12
  // is followed by a pointer back to 12, the start of the run being read, which is refused at the
  // first jump. The short PTR declares 2 bytes of data for a label of 3, so its name may not
  // borrow the bytes behind it. Cutting 3 bytes off the good reply leaves 1 of the 4 address bytes
  // its last record declares.
  std::vector<Case> cases = {
      {"shorter than a header", {0, 0, 0}},
      {"more answers than bytes", with({})},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"pointer forwards", with({0xC0, 14, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"pointers in a ring", with({1, 'a', 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"pointer cut in half", with({0xC0})},
      {"label past the end", with({40, 'a', 'b'})},
      {"reserved label type", with({0x40, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"data length past the end", with({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 200, 1, 2, 3, 4})},
      {"A record of 3 bytes", with({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3})},
      {"PTR name running out of its data", with({0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c', 0})},
      {"SRV too short", with({0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0})},
      {"truncated good reply", std::vector<uint8_t>(good.begin(), good.end() - 3)},
  };
  // A name longer than 255 bytes on the wire.
  std::vector<uint8_t> longName;
  // Five labels take 320 bytes. The reader already refuses at the fourth, where 4 * 64 plus the
  // closing zero is 257.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'n');
  }
  longName.push_back(0);
  // The rest is a well-formed A record, which leaves the name's length as the sole reason for
  // refusal.
  longName.insert(longName.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
  cases.push_back({"name over 255 bytes", with(longName)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseAnswers(c.msg));
  }
  // The uncut reply must parse; otherwise the truncated case could pass for some other reason.
  EXPECT_TRUE(ParseAnswers(good));
}

}  // namespace
}  // namespace fh::discovery::mdns
