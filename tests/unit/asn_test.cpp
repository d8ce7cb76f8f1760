// The ASN.1 control message bodies: exact encodings, the decoding forms BER
// allows, every tabled decoding error, hostile inputs, copying, printing and
// ZephComAsnDecode. Expected octets are built here by hand, independent of the
// library's encoder.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zeph_com_asn.h"
#include "zeph_com_msg.h"

namespace {

using Bytes = std::string;

// ---- hand-built BER

Bytes tlv(unsigned char tag, const Bytes& content) {
  // The tag is one octet, which is enough for all the types built here, and the content is taken
  // as given, so malformed nestings can be made too.
  Bytes out(1, static_cast<char>(tag));
  size_t n = content.size();
  // Up to 127 the length is its own single octet: 127 content octets give 7F.
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    // From 128 on, the first octet is 0x80 plus the number of length octets, which follow with the
    // highest first: 128 gives 81 80, and 300 (0x012C) gives 82 01 2C.
    Bytes len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + content;
}

Bytes integer(long long v) {
  Bytes content;
  // n grows until v fits n octets in two's complement, the minimal form: 127 takes one octet, 161
  // takes two (00 A1) because A1 alone would read as negative, and -129 gives FF 7F.
  int n = 1;
  while (!(v >= -(1LL << (8 * n - 1)) && v < (1LL << (8 * n - 1)))) ++n;
  for (int i = n - 1; i >= 0; --i) content += static_cast<char>((v >> (8 * i)) & 0xff);
  return tlv(0x02, content);
}

Bytes octets(const Bytes& s) { return tlv(0x04, s); }
Bytes seq(const std::vector<Bytes>& parts) {
  Bytes content;
  for (const auto& p : parts) content += p;
  return tlv(0x30, content);
}
// A length octet of 0x80 leaves the length open, and two zero octets end the value. The tag should
// be a constructed one (0x30 or 0x24), since BER allows this form only there.
Bytes indefinite(unsigned char tag, const std::vector<Bytes>& parts) {
  Bytes out{static_cast<char>(tag), static_cast<char>(0x80)};
  for (const auto& p : parts) out += p;
  return out + Bytes(2, '\0');
}

// Digits are taken in pairs and blanks are skipped only between pairs, so the text must hold whole
// two-digit octets.
Bytes hexBytes(const char* hex) {
  Bytes out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') { ++p; continue; }
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// ---- library helpers

template <class T>
Bytes encode(const T& value, int* result = nullptr) {
  // Encodes through BEncPdu and returns what is in the buffer even when that fails, so a test can
  // check that a refused encoding wrote nothing. result receives BEncPdu's return value.
  SNACC::AsnBuf buf;
  SNACC::AsnLen written = 0;
  int ok = value.BEncPdu(buf, written);
  if (result) *result = ok;
  Bytes out;
  buf.ResetMode();
  if (buf.length() > 0) buf.GetSeg(out, static_cast<long>(buf.length()));
  // On success the count that BEncPdu reports must equal the octets really in the buffer.
  if (ok) {
    EXPECT_EQ(written, out.size());
  }
  return out;
}

// Decodes through BDecPdu, which reports failure by returning 0. The count starts at 99, so a
// BDecPdu that added to it instead of setting it would report 128 for the 29-octet test vector.
template <class T>
int decode(T& value, const Bytes& bytes, SNACC::AsnLen* used = nullptr) {
  SNACC::AsnBuf buf(bytes.data(), bytes.size());
  SNACC::AsnLen n = 99;
  int ok = value.BDecPdu(buf, n);
  if (used) *used = n;
  return ok;
}

// The code of the error BDec raises on bytes (0 when it raises none). Every
// decoding error is a CSM_Exception pointer, which the catcher deletes.
template <class T>
long decodeErrorCode(const Bytes& bytes, std::string* message = nullptr) {
  T value;
  SNACC::AsnBuf buf(bytes.data(), bytes.size());
  SNACC::AsnLen n = 0;
  try {
    value.BDec(buf, n);
  } catch (CSM_Exception* e) {
    // The unique_ptr owns the error from here on, so it is deleted on the way out after the checks
    // below.
    std::unique_ptr<CSM_Exception> owned(e);
    if (message) *message = e->what();
    EXPECT_GT(e->getLine(), 0);
    EXPECT_EQ(e->m_errorCode, e->getCode());
    // Errors with negative codes must name a zeph_com_asn source and carry an empty context; the
    // runtime's errors are not held to that.
    if (e->getCode() < 0) {  // one of the library's own codes
      EXPECT_NE(std::string(e->getFile()).find("zeph_com_asn"), std::string::npos);
      EXPECT_STREQ(e->getContext(), "");
    }
    return e->getCode();
  } catch (...) {
    ADD_FAILURE() << "a decoding error left BDec in another form than CSM_Exception*";
    return 1;
  }
  return 0;
}

// Tests also use this on single components, to get the runtime's own text for a value at a given
// depth.
std::string printed(const SNACC::AsnType& v, unsigned short indent = 0) {
  std::ostringstream os;
  v.Print(os, indent);
  return os.str();
}

// The argument order is the order of the components on the wire; serverInts and serverTexts split
// the same fields by type.
Bytes serverBody(int id, const Bytes& name, const Bytes& ip, int lst, int udp, const Bytes& notes) {
  return seq({integer(id), octets(name), octets(ip), integer(lst), integer(udp), octets(notes)});
}
// The IP stands fifth, between bRegConnOK and the port, while connInts leaves it out and lists the
// port last.
Bytes connBody(int local, int remote, int trap, int reg, const Bytes& ip, int port) {
  return seq({integer(local), integer(remote), integer(trap), integer(reg), octets(ip), integer(port)});
}

// Texts are set with their length, so a name such as "a\0b" goes in whole.
void fillServer(AsnComServerStructInfo& s, int id, const Bytes& name, const Bytes& ip, int lst,
                int udp, const Bytes& notes) {
  s.lServerID = id;
  s.strServerName.Set(name.data(), name.size());
  s.strServerIP.Set(ip.data(), ip.size());
  s.lServerLstPort = lst;
  s.lServerUdpPort = udp;
  s.strServerNotes.Set(notes.data(), notes.size());
}

void fillConn(AsnComConnectionStr& c, int local, int remote, int trap, int reg, const Bytes& ip,
              int port) {
  c.iLocalProcID = local;
  c.iRemoteProcID = remote;
  c.iTrapReceiverID = trap;
  c.bRegConnOK = reg;
  c.strRemoteProcIP.Set(ip.data(), ip.size());
  c.iRemoteLstPort = port;
}

// Plain ints in one vector let a test compare the fields at once, in the order id, listening port,
// UDP port.
std::vector<int> serverInts(const AsnComServerStructInfo& s) {
  return {static_cast<int>(s.lServerID), static_cast<int>(s.lServerLstPort),
          static_cast<int>(s.lServerUdpPort)};
}
// The order is name, IP, notes. data() is compared rather than c_str(), which would end at a zero
// octet.
std::vector<Bytes> serverTexts(const AsnComServerStructInfo& s) {
  return {s.strServerName.data(), s.strServerIP.data(), s.strServerNotes.data()};
}
std::vector<int> connInts(const AsnComConnectionStr& c) {
  return {static_cast<int>(c.iLocalProcID), static_cast<int>(c.iRemoteProcID),
          static_cast<int>(c.iTrapReceiverID), static_cast<int>(c.bRegConnOK),
          static_cast<int>(c.iRemoteLstPort)};
}

const char kVector[] =
    "30 1B 02 01 01 04 01 61 04 09 31 32 37 2E 30 2E 30 2E 31 02 02 00 A1 02 02 00 A2 04 00";

// ---------------------------------------------------------------- encoding

TEST(AsnServerStructInfo, TestVectorEncodesAndDecodes) {
  // The same octets are checked three ways: against the encoder, against the hand-built helper and
  // through the decoder. The other tests can then rely on serverBody for their expected values.
  AsnComServerStructInfo s;
  fillServer(s, 1, "a", "127.0.0.1", 161, 162, "");
  int ok = 0;
  EXPECT_EQ(encode(s, &ok), hexBytes(kVector));
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(serverBody(1, "a", "127.0.0.1", 161, 162, ""), hexBytes(kVector));  // the helper agrees

  AsnComServerStructInfo d;
  SNACC::AsnLen used = 0;
  ASSERT_EQ(decode(d, hexBytes(kVector), &used), 1);
  // 27 content octets and the 2 of the outer tag and length.
  EXPECT_EQ(used, 29u);
  EXPECT_EQ(serverInts(d), (std::vector<int>{1, 161, 162}));
  EXPECT_EQ(serverTexts(d), (std::vector<Bytes>{"a", "127.0.0.1", ""}));
  EXPECT_STREQ(d.strServerIP.c_str(), "127.0.0.1");
}

TEST(AsnServerStructInfo, RoundTripsEdgeValues) {
  // 127 octets is the longest text with a one-octet length; the 255 octets below already need 81
  // FF.
  const Bytes longName(127, 'n');
  const Bytes longNotes(255, 'x');  // long-form length octets
  // The explicit length is needed because the literal alone would end at its zero octet.
  const Bytes binary("a\0b", 3);
  // The second case has 6 + 129 + 13 + 6 + 3 + 258 = 415 content octets, so its outer length needs
  // two octets as well (82 01 9F). In the third, 65535, 128 and 255 each need a leading zero octet
  // to stay positive.
  struct Case { int id, lst, udp; Bytes name, ip, notes; } cases[] = {
      {0, 0, 0, "", "", ""},
      {INT_MAX, INT_MIN, -1, longName, "2001:db8::1", longNotes},
      {65535, 128, 255, binary, "10.0.0.1", "line1\nline2"},
  };
  for (const auto& c : cases) {
    AsnComServerStructInfo s;
    fillServer(s, c.id, c.name, c.ip, c.lst, c.udp, c.notes);
    Bytes wire = encode(s);
    // The octets are compared with the hand-built body before decoding; a mistake made alike by
    // encoder and decoder would survive a round trip alone.
    EXPECT_EQ(wire, serverBody(c.id, c.name, c.ip, c.lst, c.udp, c.notes)) << "id " << c.id;
    AsnComServerStructInfo d;
    ASSERT_EQ(decode(d, wire), 1) << "id " << c.id;
    EXPECT_EQ(serverInts(d), (std::vector<int>{c.id, c.lst, c.udp}));
    EXPECT_EQ(serverTexts(d), (std::vector<Bytes>{c.name, c.ip, c.notes}));
  }
}

TEST(AsnConnectionStr, RoundTripAndExactEncoding) {
  AsnComConnectionStr c;
  // The two larger numbers check the octet order: 1001 is 02 02 03 E9 and 5000 is 02 02 13 88.
  fillConn(c, 7, 1001, 1, 1, "192.168.0.10", 5000);
  Bytes wire = encode(c);
  EXPECT_EQ(wire, connBody(7, 1001, 1, 1, "192.168.0.10", 5000));
  AsnComConnectionStr d;
  ASSERT_EQ(decode(d, wire), 1);
  EXPECT_EQ(connInts(d), (std::vector<int>{7, 1001, 1, 1, 5000}));
  EXPECT_EQ(d.strRemoteProcIP.data(), "192.168.0.10");
}

TEST(AsnConnIDQueueState, RoundTripAndExactEncoding) {
  AsnComConnIDQueueState q;
  // A new object already owns a connection id, which is why the tests can fill *q.sConnID right
  // away.
  ASSERT_NE(q.sConnID, nullptr);
  fillConn(*q.sConnID, 3, 4, 5, 0, "::1", 6);
  q.iQueueFullFlag = 1;
  Bytes wire = encode(q);
  // The connection id is a whole SEQUENCE of its own inside the outer one, followed by the flag.
  EXPECT_EQ(wire, seq({connBody(3, 4, 5, 0, "::1", 6), integer(1)}));
  AsnComConnIDQueueState d;
  d.Clear();  // decoding makes its own sConnID
  ASSERT_EQ(decode(d, wire), 1);
  ASSERT_NE(d.sConnID, nullptr);
  EXPECT_EQ(connInts(*d.sConnID), (std::vector<int>{3, 4, 5, 0, 6}));
  EXPECT_EQ(static_cast<int>(d.iQueueFullFlag), 1);
}

TEST(AsnConnQueueStateList, RoundTripsZeroOneAndThreeElements) {
  // An empty list is a case of its own: it must encode as 30 00 and decode to size 0.
  for (int count : {0, 1, 3}) {
    AsnComConnQueueStateList list;
    Bytes expected;
    for (int i = 0; i < count; ++i) {
      // append returns the new element inside the list, already with its sConnID, so it is filled
      // in place.
      AsnComConnIDQueueState& e = *list.append();
      fillConn(*e.sConnID, i, 100 + i, 1, 1, "10.0.0." + std::to_string(i), 7000 + i);
      e.iQueueFullFlag = i % 2;
      // The expected content grows beside the list, with the port, IP and flag differing by index,
      // so elements in a wrong order would show.
      expected += seq({connBody(i, 100 + i, 1, 1, "10.0.0." + std::to_string(i), 7000 + i), integer(i % 2)});
    }
    Bytes wire = encode(list);
    EXPECT_EQ(wire, tlv(0x30, expected)) << count << " elements";
    AsnComConnQueueStateList d;
    ASSERT_EQ(decode(d, wire), 1) << count << " elements";
    ASSERT_EQ(d.size(), static_cast<size_t>(count));
    int i = 0;
    for (const auto& e : d) {
      EXPECT_EQ(connInts(*e.sConnID), (std::vector<int>{i, 100 + i, 1, 1, 7000 + i}));
      EXPECT_EQ(static_cast<int>(e.iQueueFullFlag), i % 2);
      ++i;
    }
  }
  EXPECT_STREQ(AsnComConnQueueStateList().typeName(), "AsnComConnQueueStateList");
}

TEST(AsnConnQueueStateList, IndefiniteFormDecodesAndStraddlingElementFails) {
  // One element takes 25 octets: 20 for the connection id, 3 for the flag and 2 for its own tag
  // and length.
  Bytes element = seq({connBody(1, 2, 3, 1, "h", 4), integer(0)});
  AsnComConnQueueStateList d;
  ASSERT_EQ(decode(d, indefinite(0x30, {element, element})), 1);
  EXPECT_EQ(d.size(), 2u);
  // The list's length ends inside its second element.
  Bytes content = element + element;
  // The two elements take 50 octets but the list claims 47, so it ends just before the second
  // element's flag. The flag's octets are there in the buffer, and decoding must still refuse
  // them.
  Bytes straddling = Bytes{0x30, static_cast<char>(content.size() - 3)} + content;
  AsnComConnQueueStateList bad;
  EXPECT_EQ(decode(bad, straddling), 0);
}

TEST(AsnConnIDQueueState, RefusesToEncodeWithoutConnectionId) {
  AsnComConnIDQueueState q;
  // Clear drops the connection id, which a queue state cannot be encoded without.
  q.Clear();
  EXPECT_EQ(q.sConnID, nullptr);
  int ok = 1;
  EXPECT_EQ(encode(q, &ok), "");  // nothing written
  EXPECT_EQ(ok, 0);
}

// ---------------------------------------------------------------- decoding forms

TEST(AsnServerStructInfo, AcceptsIndefiniteAndConstructedForms) {
  const Bytes ip = "127.0.0.1";
  // The IP is cut into two OCTET STRING segments, which the decoder has to join into the same nine
  // octets.
  const Bytes ipSegments = octets("127.") + octets("0.0.1");
  // The forms all carry the same values as the test vector. Tag 0x24 is the constructed form of
  // OCTET STRING, whose content is further strings, possibly nested or empty. In the last case the
  // lengths 1 and 9 are written as 81 01 and 82 00 09, longer than needed, which BER permits.
  struct Case { const char* what; Bytes body; } cases[] = {
      {"indefinite outer length",
       indefinite(0x30, {integer(1), octets("a"), octets(ip), integer(161), integer(162), octets("")})},
      {"constructed definite",
       seq({integer(1), octets("a"), tlv(0x24, ipSegments), integer(161), integer(162), octets("")})},
      {"constructed indefinite inside indefinite",
       indefinite(0x30, {integer(1), octets("a"), indefinite(0x24, {ipSegments}), integer(161),
                         integer(162), octets("")})},
      {"nested constructed and empty segments",
       seq({integer(1), tlv(0x24, octets("") + octets("a")), tlv(0x24, tlv(0x24, ipSegments) + octets("")),
            integer(161), integer(162), tlv(0x24, "")})},
      {"non-minimal long-form lengths",
       seq({integer(1), Bytes("\x04\x81\x01", 3) + "a", Bytes("\x04\x82\x00\x09", 4) + ip, integer(161),
            integer(162), octets("")})},
  };
  for (const auto& c : cases) {
    AsnComServerStructInfo d;
    SNACC::AsnLen used = 0;
    ASSERT_EQ(decode(d, c.body, &used), 1) << c.what;
    // The count must cover the whole body, including the end-of-contents octets of the indefinite
    // forms.
    EXPECT_EQ(used, c.body.size()) << c.what;
    EXPECT_EQ(serverInts(d), (std::vector<int>{1, 161, 162})) << c.what;
    EXPECT_EQ(serverTexts(d), (std::vector<Bytes>{"a", ip, ""})) << c.what;
  }
}

// ---------------------------------------------------------------- decoding errors

TEST(AsnDecodeErrors, EveryTabledCode) {
  // Valid building blocks: putting one where the other belongs gives exactly one wrong tag at a
  // chosen position.
  const Bytes i = integer(1), o = octets("x");
  const Bytes conn = connBody(1, 2, 3, 1, "h", 4);
  const char* missing = "ERROR - SEQUENCE is missing non-optional elmt";
  const char* discrepancy = "ERROR - Length discrepancy on sequence";
  // A plain function pointer lets one table hold cases for different classes, each an instance of
  // decodeErrorCode.
  struct Case { const char* what; long (*decodeFn)(const Bytes&, std::string*); Bytes body; long code; std::string message; };
  auto conStr = &decodeErrorCode<AsnComConnectionStr>;
  auto state = &decodeErrorCode<AsnComConnIDQueueState>;
  auto server = &decodeErrorCode<AsnComServerStructInfo>;
  // The codes run on from class to class: one for each component, then one for the length
  // discrepancy, then one for the wrong outer tag. For the connection that is -100 to -105, -106
  // and -107. An error inside sConnID keeps the inner class's code (-104). In the last case the
  // length says 26 for 27 content octets, which is reported like a surplus component.
  std::vector<Case> cases = {
      {"conn: octets for component 1", conStr, seq({o, i, i, i, o, i}), -100, missing},
      {"conn: octets for component 2", conStr, seq({i, o, i, i, o, i}), -101, missing},
      {"conn: octets for component 3", conStr, seq({i, i, o, i, o, i}), -102, missing},
      {"conn: octets for component 4", conStr, seq({i, i, i, o, o, i}), -103, missing},
      {"conn: integer for component 5", conStr, seq({i, i, i, i, i, i}), -104, missing},
      {"conn: octets for component 6", conStr, seq({i, i, i, i, o, o}), -105, missing},
      {"conn: seventh component", conStr, seq({i, i, i, i, o, i, i}), -106, discrepancy},
      {"conn: SET tag", conStr, Bytes("\x31") + conn.substr(1), -107,
       "AsnComConnectionStr::BDec: ERROR - wrong tag"},
      {"state: integer for component 1", state, seq({i, i}), -108, missing},
      {"state: octets for component 2", state, seq({conn, o}), -109, missing},
      {"state: third component", state, seq({conn, i, i}), -110, discrepancy},
      {"state: SET tag", state, tlv(0x31, conn + i), -111,
       "AsnComConnIDQueueState::BDec: ERROR - wrong tag"},
      {"state: error inside sConnID", state, seq({seq({i, i, i, i, i, i}), i}), -104, missing},
      {"server: octets for component 1", server, seq({o, o, o, i, i, o}), -112, missing},
      {"server: integer for component 2", server, seq({i, i, o, i, i, o}), -113, missing},
      {"server: integer for component 3", server, seq({i, o, i, i, i, o}), -114, missing},
      {"server: octets for component 4", server, seq({i, o, o, o, i, o}), -115, missing},
      {"server: octets for component 5", server, seq({i, o, o, i, o, o}), -116, missing},
      {"server: integer for component 6", server, seq({i, o, o, i, i, i}), -117, missing},
      {"server: seventh component", server, seq({i, o, o, i, i, o, i}), -118, discrepancy},
      {"server: SET tag", server, Bytes("\x31") + hexBytes(kVector).substr(1), -119,
       "AsnComServerStructInfo::BDec: ERROR - wrong tag"},
      {"server: definite length shorter than the components", server,
       Bytes("\x30\x1a", 2) + hexBytes(kVector).substr(2), -118, discrepancy},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(c.decodeFn(c.body, &message), c.code) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  // A copy of the error outlives the original and still names where it was raised.
  std::unique_ptr<CSM_Exception> copy;
  // The error is raised directly here because decodeErrorCode deletes the one it catches and gives
  // back only its code and text.
  try {
    AsnComServerStructInfo s;
    Bytes set = Bytes("\x31") + hexBytes(kVector).substr(1);
    SNACC::AsnBuf buf(set.data(), set.size());
    SNACC::AsnLen n = 0;
    s.BDec(buf, n);
  } catch (CSM_Exception* e) {
    // The copy is made first and the original deleted at once, so the checks below work on the
    // copy alone.
    copy.reset(new CSM_Exception(*e));
    delete e;
  }
  // Stops here if BDec raised nothing, before the empty pointer is used.
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->getCode(), -119);
  std::ostringstream stack;
  copy->getCallStack(stack);
  EXPECT_NE(stack.str().find("zeph_com_asn"), std::string::npos) << stack.str();

  // The same inputs through BDecPdu give 0 and throw nothing.
  AsnComServerStructInfo s;
  EXPECT_EQ(decode(s, seq({i, o, o, i, i, o, i})), 0);
  EXPECT_EQ(decode(s, Bytes("\x31") + hexBytes(kVector).substr(1)), 0);
}

TEST(AsnDecodeErrors, HostileInputsFailCleanly) {
  const Bytes i = integer(1), o = octets("x");
  // 200 openings of an indefinite constructed string with no end: 400 octets that would drive a
  // recursive decoder 200 levels down.
  Bytes deep;
  for (int n = 0; n < 200; ++n) deep += Bytes("\x24\x80", 2);
  // Some of the inputs in numbers: 17 octets of the vector end inside the IP, with 7 of its 9
  // octets there. The replaced length turns 24 04 04 02 61 62 into 24 02 04 02 61 62, so the
  // string ends after its segment's header. A length of 2^32 would wrap to 0 if it were held in 32
  // bits. The five-octet integer is 4294967295, above INT_MAX.
  struct Case { const char* what; Bytes body; } cases[] = {
      {"empty", ""},
      {"tag only", "\x30"},
      {"truncated test vector", hexBytes(kVector).substr(0, 17)},
      {"segment longer than the data", seq({i, tlv(0x24, Bytes("\x04\x05", 2) + "a"), o, i, i, o})},
      {"segment running past its string", seq({i, tlv(0x24, octets("ab")).replace(1, 1, "\x02"), o, i, i, o})},
      {"integer inside a constructed string", seq({i, tlv(0x24, i), o, i, i, o})},
      {"string length 2^31-1", seq({i, Bytes("\x04\x84\x7f\xff\xff\xff", 6), o, i, i, o})},
      {"integer length 2^31-1", Bytes("\x30\x80\x02\x84\x7f\xff\xff\xff", 8)},
      {"integer length 2^32", Bytes("\x30\x80\x02\x85\x01\x00\x00\x00\x00", 9)},
      {"integer wider than 32 bits", seq({tlv(0x02, Bytes("\x00\xff\xff\xff\xff", 5)), o, o, i, i, o})},
      {"indefinite primitive integer", seq({Bytes("\x02\x80\x01\x00\x00", 5), o, o, i, i, o})},
      {"indefinite primitive string", seq({i, Bytes("\x04\x80\x61\x00\x00", 5), o, i, i, o})},
      {"constructed strings nested 200 deep", seq({i, deep})},
      {"indefinite sequence without end-of-contents", Bytes("\x30\x80", 2) + hexBytes(kVector).substr(2)},
      {"nine length octets", Bytes("\x30\x89\x01\x02\x03\x04\x05\x06\x07\x08\x09", 11)},
      {"tag number overflow", Bytes("\x1f\x81\x82\x83\x84\x85\x86\x01", 8)},
  };
  // Each input goes to all three kinds of body: fixed components, a nested object and a list. An
  // exception leaving BDecPdu would fail the test as well as a result other than 0.
  for (const auto& c : cases) {
    AsnComServerStructInfo s;
    AsnComConnIDQueueState q;
    AsnComConnQueueStateList l;
    EXPECT_EQ(decode(s, c.body), 0) << c.what;
    EXPECT_EQ(decode(q, c.body), 0) << c.what;
    EXPECT_EQ(decode(l, c.body), 0) << c.what;
  }
}

TEST(AsnConnIDQueueState, StateAfterFailedDecoding) {
  const Bytes i = integer(9);
  AsnComConnIDQueueState q;
  q.iQueueFullFlag = 5;
  // An INTEGER stands where the connection id's SEQUENCE belongs. The id that the constructor made
  // is gone afterwards, so code that handles a failed decoding has to expect a null sConnID.
  EXPECT_EQ(decode(q, seq({i, i})), 0);  // first component's tag wrong
  EXPECT_EQ(q.sConnID, nullptr);
  EXPECT_EQ(static_cast<int>(q.iQueueFullFlag), 5);  // untouched

  AsnComConnIDQueueState p;
  // Inside the connection id an INTEGER stands in the fifth place, where the IP belongs, so the
  // first four components are already stored when decoding stops.
  EXPECT_EQ(decode(p, seq({seq({i, i, i, i, i, i}), i})), 0);  // fails inside sConnID
  ASSERT_NE(p.sConnID, nullptr);
  EXPECT_EQ(static_cast<int>(p.sConnID->iLocalProcID), 9);  // decoded before the error
}

// Every decoding error reaches a caller of BDec or BDecContent as a
// CSM_Exception pointer, whether the runtime or the library raised it, with
// the runtime's codes and messages kept. The catcher deletes it; under ASan a
// pointer left behind would show as a leak.
TEST(AsnDecodeErrors, CallersCatchPointersOnly) {
  const Bytes i = integer(1), o = octets("x");
  // 4294967295 with its leading zero octet: valid BER, but too large for a 32-bit integer.
  const Bytes wide = tlv(0x02, Bytes("\x00\xff\xff\xff\xff", 5));
  const Bytes conn = connBody(1, 2, 3, 1, "h", 4);
  auto conStr = &decodeErrorCode<AsnComConnectionStr>;
  auto state = &decodeErrorCode<AsnComConnIDQueueState>;
  auto server = &decodeErrorCode<AsnComServerStructInfo>;
  auto list = &decodeErrorCode<AsnComConnQueueStateList>;
  // A null message means that the text is not compared, only required to be there.
  struct Case { const char* what; long (*decodeFn)(const Bytes&, std::string*); Bytes body; long code; const char* message; };
  // The truncated connection is cut after 8 octets, its header and two whole integers, so the
  // error comes when the third tag is to be read. The list with length 5 is followed by a 25-octet
  // element, so the octets are there but lie outside the list.
  const Case cases[] = {
      // raised by the runtime
      {"server: tag only", server, "\x30", BUFFER_ERROR, nullptr},
      {"server: nine length octets", server, Bytes("\x30\x89\x01\x02\x03\x04\x05\x06\x07\x08\x09", 11),
       BOUNDS_ERROR, nullptr},
      {"server: integer wider than 32 bits", server, seq({wide, o, o, i, i, o}), INTEGER_ERROR,
       "integer is too big for conversion to AsnIntType"},
      {"server: indefinite without end-of-contents", server, Bytes("\x30\x80", 2) + hexBytes(kVector).substr(2),
       BUFFER_ERROR, nullptr},
      {"conn: truncated after a component", conStr, conn.substr(0, 8), BUFFER_ERROR, nullptr},
      {"state: integer wider than 32 bits", state, seq({conn, wide}), INTEGER_ERROR, nullptr},
      {"list: SET tag", list, tlv(0x31, seq({conn, i})), INVALID_TAG, nullptr},
      {"list: element wider than 32 bits", list, tlv(0x30, seq({conn, wide})), INTEGER_ERROR, nullptr},
      // raised by the library's guards, with the runtime's codes
      {"server: integer longer than the data", server, Bytes("\x30\x80\x02\x84\x7f\xff\xff\xff", 8),
       BUFFER_ERROR, "Read past end of data"},
      {"server: integer inside a constructed string", server, seq({i, tlv(0x24, i), o, i, i, o}), INVALID_TAG,
       nullptr},
      {"server: indefinite primitive", server, seq({Bytes("\x02\x80\x01\x00\x00", 5), o, o, i, i, o}),
       DECODE_ERROR, "indefinite length on primitive"},
      {"list: length ends inside an element", list, Bytes("\x30\x05", 2) + seq({conn, i}), DECODE_ERROR,
       "Length discrepancy on sequence of"},
      // the library's own codes
      {"server: empty", server, "", -119, "AsnComServerStructInfo::BDec: ERROR - wrong tag"},
      {"server: integer for component 2", server, seq({i, i, o, i, i, o}), -113,
       "ERROR - SEQUENCE is missing non-optional elmt"},
      {"state: error inside sConnID", state, seq({seq({i, i, i, i, i, i}), i}), -104, nullptr},
      {"list: error inside an element", list, tlv(0x30, seq({conn, o})), -109, nullptr},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(c.decodeFn(c.body, &message), c.code) << c.what;
    EXPECT_FALSE(message.empty()) << c.what;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }

  // BDecContent, called after the caller read the tag and length itself.
  Bytes body = seq({i, o, o, wide, i, o});
  SNACC::AsnBuf buf(body.data(), body.size());
  SNACC::AsnLen n = 0;
  // Both reads count their octets in n, and BDecContent carries on with the same counter and the
  // tag and length already taken.
  SNACC::AsnTag tag = SNACC::BDecTag(buf, n);
  SNACC::AsnLen len = SNACC::BDecLen(buf, n);
  AsnComServerStructInfo s;
  // Stays 0 if nothing is thrown, which fails the comparison at the end.
  long code = 0;
  try {
    s.BDecContent(buf, tag, len, n);
  } catch (CSM_Exception* e) {
    code = e->getCode();
    delete e;
  } catch (...) {
    ADD_FAILURE() << "BDecContent let another form out";
  }
  EXPECT_EQ(code, INTEGER_ERROR);
}

// An empty OCTET STRING replaces what the object held (the runtime alone
// leaves a string as it was on a zero length): every string field of every
// class, in each form an empty string can take.
TEST(AsnEmptyString, ReplacesTheOldValue) {
  // Every field starts with an old value, so a field that the decoder skips on a zero length would
  // show it.
  AsnComServerStructInfo s;
  fillServer(s, 9, "old-name", "old-ip", 1, 2, "old-notes");
  // The 15 content octets are three integers of value 0 (3 octets each) and three strings of
  // length 0 (2 octets each).
  ASSERT_EQ(decode(s, hexBytes("30 0F 02 01 00 04 00 04 00 02 01 00 02 01 00 04 00")), 1);
  EXPECT_EQ(serverTexts(s), (std::vector<Bytes>{"", "", ""}));
  EXPECT_EQ(serverInts(s), (std::vector<int>{0, 0, 0}));

  // The four forms are 04 00, 24 00, 24 02 04 00 and 24 80 00 00: primitive, constructed without a
  // segment, constructed with an empty segment, and indefinite.
  const Bytes empties[] = {octets(""), tlv(0x24, ""), tlv(0x24, octets("")), indefinite(0x24, {})};
  const Bytes i = integer(5), o = octets("new");
  // Each field is paired with a function that decodes the given empty form into it and returns the
  // text found there afterwards.
  struct Field {
    const char* name;
    std::function<Bytes(const Bytes&)> decodeWith;  // decodes into an object with old texts
  };
  // Makes the function for one string of the server body; which is the component's index, 1, 2 or
  // 5.
  auto serverField = [&](int which) {
    // which is captured by value because the returned function outlives this call. The references
    // reach i and o, which live until the test ends.
    return [&, which](const Bytes& empty) {
      AsnComServerStructInfo v;
      fillServer(v, 9, "old-name", "old-ip", 1, 2, "old-notes");
      std::vector<Bytes> parts = {i, o, o, i, i, o};
      parts[which] = empty;
      EXPECT_EQ(decode(v, seq(parts)), 1);
      std::vector<Bytes> texts = serverTexts(v);
      // Turns the component's index into its place in serverTexts: 1 to 0, 2 to 1 and 5 to 2.
      const int index = which == 1 ? 0 : which == 2 ? 1 : 2;
      // The other two strings must hold the new text, so emptying one field has not touched its
      // neighbours.
      for (int k = 0; k < 3; ++k) {
        if (k != index) {
          EXPECT_EQ(texts[k], "new");
        }
      }
      return texts[index];
    };
  };
  const Field fields[] = {
      {"AsnComServerStructInfo.strServerName", serverField(1)},
      {"AsnComServerStructInfo.strServerIP", serverField(2)},
      {"AsnComServerStructInfo.strServerNotes", serverField(5)},
      {"AsnComConnectionStr.strRemoteProcIP",
       [&](const Bytes& empty) {
         AsnComConnectionStr c;
         fillConn(c, 1, 2, 3, 1, "old-ip", 4);
         EXPECT_EQ(decode(c, seq({i, i, i, i, empty, i})), 1);
         return Bytes(c.strRemoteProcIP.data());
       }},
      {"AsnComConnIDQueueState.sConnID->strRemoteProcIP",
       [&](const Bytes& empty) {
         AsnComConnIDQueueState q;
         fillConn(*q.sConnID, 1, 2, 3, 1, "old-ip", 4);
         EXPECT_EQ(decode(q, seq({seq({i, i, i, i, empty, i}), i})), 1);
         // A missing connection id gives a text that fails the comparison, rather than a null
         // access.
         return q.sConnID ? Bytes(q.sConnID->strRemoteProcIP.data()) : Bytes("null sConnID");
       }},
      {"AsnComConnQueueStateList element's strRemoteProcIP",
       [&](const Bytes& empty) {
         AsnComConnQueueStateList l;
         fillConn(*l.append()->sConnID, 1, 2, 3, 1, "old-ip", 4);
         EXPECT_EQ(decode(l, tlv(0x30, seq({seq({i, i, i, i, empty, i}), i}))), 1);
         // The list held one element before and the body has one: size 1 shows that decoding
         // replaces the old elements instead of adding to them.
         return l.size() == 1 ? Bytes(l.front().sConnID->strRemoteProcIP.data()) : Bytes("wrong size");
       }},
  };
  // Six fields in four forms, 24 decodings in all.
  for (const auto& f : fields) {
    for (const auto& empty : empties) {
      EXPECT_EQ(f.decodeWith(empty), "") << f.name << " from " << ::testing::PrintToString(empty);
    }
  }
}

// ---------------------------------------------------------------- copying

TEST(AsnConnIDQueueState, CopiesAreIndependent) {
  auto original = std::make_unique<AsnComConnIDQueueState>();
  fillConn(*original->sConnID, 1, 2, 3, 1, "a", 4);
  original->iQueueFullFlag = 1;
  {
    // The block ends the copy's life early. If it shared its connection id with the original, the
    // check after the block would read freed memory.
    AsnComConnIDQueueState copy(*original);
    ASSERT_NE(copy.sConnID, original->sConnID);
    copy.sConnID->iLocalProcID = 42;
  }  // the copy is destroyed here
  EXPECT_EQ(connInts(*original->sConnID), (std::vector<int>{1, 2, 3, 1, 4}));

  AsnComConnIDQueueState assigned;
  assigned = *original;
  EXPECT_EQ(encode(assigned), encode(*original));
  // Assignment to itself must not free the connection id before copying from it.
  assigned = assigned;
  EXPECT_EQ(encode(assigned), encode(*original));

  AsnComConnIDQueueState empty;
  empty.Clear();
  // Assigning from an object without a connection id must drop the target's own; Init then makes a
  // new one.
  assigned = empty;
  EXPECT_EQ(assigned.sConnID, nullptr);
  assigned.Init();
  EXPECT_NE(assigned.sConnID, nullptr);

  std::unique_ptr<SNACC::AsnType> clone(original->Clone());
  Bytes before = encode(*original);
  // The original is destroyed before the clone is encoded, so a clone that borrowed anything from
  // it would not pass.
  original.reset();
  // Clone returns the base type, and the cast also shows that the object behind it is of the full
  // class.
  EXPECT_EQ(encode(*dynamic_cast<AsnComConnIDQueueState*>(clone.get())), before);
  EXPECT_STREQ(clone->typeName(), "AsnComConnIDQueueState");
}

// ---------------------------------------------------------------- printing

TEST(AsnPrint, SequencesPrintOneComponentPerLine) {
  AsnComServerStructInfo s;
  fillServer(s, 1, "a", "127.0.0.1", 161, 162, "");
  // Component values print in the runtime's own format.
  std::string expected = "{ -- SEQUENCE -- AsnComServerStructInfo\n";
  // Only the frame around the values is spelled out here; each value's text comes from printing
  // that component alone at depth 1. The last component has no comma.
  expected += "\tlServerID " + printed(s.lServerID, 1) + ",\n";
  expected += "\tstrServerName " + printed(s.strServerName, 1) + ",\n";
  expected += "\tstrServerIP " + printed(s.strServerIP, 1) + ",\n";
  expected += "\tlServerLstPort " + printed(s.lServerLstPort, 1) + ",\n";
  expected += "\tlServerUdpPort " + printed(s.lServerUdpPort, 1) + ",\n";
  expected += "\tstrServerNotes " + printed(s.strServerNotes, 1) + "\n";
  expected += "}\n";
  EXPECT_EQ(printed(s), expected);
  std::ostringstream streamed;
  streamed << s;  // the runtime's operator<< calls Print
  EXPECT_EQ(streamed.str(), expected);

  AsnComConnIDQueueState q;
  fillConn(*q.sConnID, 1, 2, 3, 1, "h", 4);
  std::string text = printed(q);
  // Searching backwards from position 0 can match only at the start, so this is a "begins with"
  // test.
  EXPECT_EQ(text.rfind("{ -- SEQUENCE -- AsnComConnIDQueueState\n\tsConnID { -- SEQUENCE -- AsnComConnectionStr\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\t\tiLocalProcID " + printed(q.sConnID->iLocalProcID, 2) + ",\n"), std::string::npos);
  // The nested value closes with its own brace and line break, so the comma that follows it starts
  // a new line.
  EXPECT_NE(text.find("\t\tiRemoteLstPort " + printed(q.sConnID->iRemoteLstPort, 2) + "\n\t}\n,\n"), std::string::npos);
  EXPECT_NE(text.find("\tiQueueFullFlag " + printed(q.iQueueFullFlag, 1) + "\n}\n"), std::string::npos);

  // Without a connection id the component prints as void instead of being left out.
  q.Clear();
  EXPECT_EQ(printed(q), "{ -- SEQUENCE -- AsnComConnIDQueueState\n\tsConnID -- void --,\n\tiQueueFullFlag " +
                            printed(q.iQueueFullFlag, 1) + "\n}\n");
  // Indentation is per call: a nested print starts one level deeper.
  EXPECT_NE(printed(s, 2).find("\n\t\t\tlServerID "), std::string::npos);
  // At indent 2 the components have three tabs and the closing brace two.
  EXPECT_NE(printed(s, 2).find("\n\t\t}\n"), std::string::npos);
}

// One overload for each component type, because the runtime's PrintXML takes a third argument for
// strings. Both give the text of one component under its field name.
std::string xmlOf(const SNACC::AsnInt& v, const char* name) {
  std::ostringstream os;
  v.PrintXML(os, name);
  return os.str();
}
std::string xmlOf(const SNACC::AsnOcts& v, const char* name) {
  std::ostringstream os;
  v.PrintXML(os, name, nullptr);
  return os.str();
}

TEST(AsnPrint, PrintXMLWithAndWithoutTitle) {
  AsnComServerStructInfo s;
  fillServer(s, 1, "a", "127.0.0.1", 161, 162, "");
  // The components' XML is the same with and without a title; only the lines around it differ.
  std::string components = xmlOf(s.lServerID, "lServerID") + xmlOf(s.strServerName, "strServerName") +
                           xmlOf(s.strServerIP, "strServerIP") + xmlOf(s.lServerLstPort, "lServerLstPort") +
                           xmlOf(s.lServerUdpPort, "lServerUdpPort") + xmlOf(s.strServerNotes, "strServerNotes");
  std::ostringstream untitled, titled;
  // Without a title the class name becomes the element's name. With one, the title takes that
  // place and the class name moves to the next line.
  s.PrintXML(untitled, nullptr);
  s.PrintXML(titled, "server");
  EXPECT_EQ(untitled.str(), "<AsnComServerStructInfo> SEQUENCE\n" + components + "</AsnComServerStructInfo>\n");
  EXPECT_EQ(titled.str(), "<server>\nAsnComServerStructInfo SEQUENCE\n" + components + "</server>\n");

  AsnComConnIDQueueState q;
  std::ostringstream nested;
  q.PrintXML(nested);
  std::ostringstream inner;
  // The nested object is printed under its field's name as title, so its text can be made
  // separately and compared as a whole.
  q.sConnID->PrintXML(inner, "sConnID");
  EXPECT_EQ(nested.str(), "<AsnComConnIDQueueState> SEQUENCE\n" + inner.str() +
                              xmlOf(q.iQueueFullFlag, "iQueueFullFlag") + "</AsnComConnIDQueueState>\n");
  EXPECT_EQ(inner.str().rfind("<sConnID>\nAsnComConnectionStr SEQUENCE\n", 0), 0u);
  q.Clear();
  std::ostringstream cleared;
  // A void connection id still gets its element, with the void mark as content.
  q.PrintXML(cleared, "state");
  EXPECT_EQ(cleared.str(), "<state>\nAsnComConnIDQueueState SEQUENCE\n<sConnID>-- void --</sConnID>\n" +
                               xmlOf(q.iQueueFullFlag, "iQueueFullFlag") + "</state>\n");
}

// ---------------------------------------------------------------- ZephComAsnDecode

std::unique_ptr<Msg_Frame> frameWith(const Bytes& body, int lenField) {
  // The room is made for the real body, while the length field is set apart from it, so a test can
  // give a length that does not match.
  std::unique_ptr<Msg_Frame> f(Msg_Frame::Allocate(MSG_HEADER_LENGTH + body.size()));
  f->header_.nBodyLen_ = lenField;
  f->header_.nCmdCode_ = CMD_ADD_SERVER;
  // The test for an empty body avoids a copy of nothing.
  if (!body.empty()) std::memcpy(f->body_, body.data(), body.size());
  return f;
}

TEST(ZephComAsnDecode, DecodesAFrameBody) {
  zt::RunLogCapture log;
  Bytes body = hexBytes(kVector);
  auto frame = frameWith(body, static_cast<int>(body.size()));
  AsnComServerStructInfo info;
  EXPECT_EQ(ZephComAsnDecode(frame.get(), &info), 1);
  EXPECT_EQ(serverTexts(info), (std::vector<Bytes>{"a", "127.0.0.1", ""}));
  // The body is valid, but its first component is an INTEGER where a queue state has the
  // connection id's SEQUENCE. The same frame decoded well just before, so a decoding leaves the
  // frame usable.
  AsnComConnIDQueueState wrongClass;
  EXPECT_EQ(ZephComAsnDecode(frame.get(), &wrongClass), 0);  // a server body is no queue state
  EXPECT_TRUE(log.contains("AsnDecode error."));
}

TEST(ZephComAsnDecode, GarbageGivesZeroAndLogs) {
  zt::RunLogCapture log;
  // The first octet is not the SEQUENCE tag 0x30, so decoding stops at the outer tag.
  Bytes garbage = "\xde\xad\xbe\xef not BER at all";
  auto frame = frameWith(garbage, static_cast<int>(garbage.size()));
  AsnComServerStructInfo info;
  EXPECT_EQ(ZephComAsnDecode(frame.get(), &info), 0);
  EXPECT_TRUE(log.wait_contains("AsnDecode error."));
}

TEST(ZephComAsnDecode, NullArgumentsGiveZeroSilently) {
  zt::RunLogCapture log;
  Bytes body = hexBytes(kVector);
  auto frame = frameWith(body, static_cast<int>(body.size()));
  AsnComServerStructInfo info;
  // Each pointer is null in turn while the other arguments stay usable, for both the frame form
  // and the bytes form.
  EXPECT_EQ(ZephComAsnDecode(nullptr, &info), 0);
  EXPECT_EQ(ZephComAsnDecode(frame.get(), nullptr), 0);
  EXPECT_EQ(ZephComAsnDecodeBytes(nullptr, body.data(), body.size()), 0);
  EXPECT_EQ(ZephComAsnDecodeBytes(&info, nullptr, 5), 0);
  // A single look is enough: contains goes through text(), which flushes the log first.
  EXPECT_FALSE(log.contains("AsnDecode error."));
}

TEST(ZephComAsnDecode, LengthFieldBoundsTheBody) {
  zt::RunLogCapture log;
  // 29 octets of value and 8 more, 37 in all.
  Bytes body = hexBytes(kVector) + "trailing";
  AsnComServerStructInfo info;
  // Bytes after the value are not part of it and are ignored.
  EXPECT_EQ(ZephComAsnDecode(frameWith(body, static_cast<int>(body.size())).get(), &info), 1);
  // A length that cuts the value short fails; so do an empty and a negative one.
  for (int len : {28, 0, -1, INT_MIN}) {
    // 28 is one octet short of the value. The body is in memory whole each time, so only the
    // length field can make the decoding fail.
    EXPECT_EQ(ZephComAsnDecode(frameWith(body, len).get(), &info), 0) << "nBodyLen_ " << len;
  }
  EXPECT_TRUE(log.contains("AsnDecode error."));
}


// ---------------------------------------------------------------- hand-written vectors

// Every expected octet below is written out by hand from X.690 (minimal
// two's-complement INTEGERs, short lengths up to 127, 0x81 / 0x82 long forms).
TEST(AsnHexVectors, ExactEncodings) {
  // The numbers sit on both sides of the points where an INTEGER gains an octet: -128 is 80 but
  // -129 is FF 7F, 127 is 7F but 128 is 00 80, and -8388609 is the first negative number to need
  // four octets.
  struct ConnCase { int local, remote, trap, reg; Bytes ip; int port; const char* hex; } conns[] = {
      {0, -1, 128, -128, "", -129,
       "30 13 02 01 00 02 01 FF 02 02 00 80 02 01 80 04 00 02 02 FF 7F"},
      {INT_MAX, INT_MIN, 256, 1, "10.1.2.3", 65535,
       "30 22 02 04 7F FF FF FF 02 04 80 00 00 00 02 02 01 00 02 01 01 04 08 31 30 2E 31 2E 32 2E 33 02 03 00 FF FF"},
      {32768, -32768, -32769, -8388609, Bytes("a\0b", 3), 127,
       "30 1C 02 03 00 80 00 02 02 80 00 02 03 FF 7F FF 02 04 FF 7F FF FF 04 03 61 00 62 02 01 7F"},
  };
  // Encoding and decoding are each checked against the literal octets, so neither depends on the
  // other being right.
  for (const auto& c : conns) {
    AsnComConnectionStr v;
    fillConn(v, c.local, c.remote, c.trap, c.reg, c.ip, c.port);
    EXPECT_EQ(encode(v), hexBytes(c.hex)) << c.hex;
    AsnComConnectionStr d;
    ASSERT_EQ(decode(d, hexBytes(c.hex)), 1) << c.hex;
    EXPECT_EQ(connInts(d), (std::vector<int>{c.local, c.remote, c.trap, c.reg, c.port})) << c.hex;
    EXPECT_EQ(d.strRemoteProcIP.data(), c.ip) << c.hex;
  }

  // Element A holds the connection 1, 2, 3, 1, "h", 4 with flag 0: 20 + 3 = 23 content octets
  // (0x17).
  const char* elementA = "30 17 30 12 02 01 01 02 01 02 02 01 03 02 01 01 04 01 68 02 01 04 02 01 00";
  // Element B is what a newly appended element encodes to with only the flag set: five zero
  // integers and an empty string make 17 octets (0x11), and the whole content is 22 (0x16).
  const char* elementB = "30 16 30 11 02 01 00 02 01 00 02 01 00 02 01 00 04 00 02 01 00 02 01 01";
  AsnComConnIDQueueState q;
  fillConn(*q.sConnID, 1, 2, 3, 1, "h", 4);
  q.iQueueFullFlag = 0;
  EXPECT_EQ(encode(q), hexBytes(elementA));

  AsnComConnQueueStateList list;
  EXPECT_EQ(encode(list), hexBytes("30 00"));
  *list.append() = q;
  list.append()->iQueueFullFlag = 1;
  // The list's length is 25 + 24 = 49 octets (0x31).
  EXPECT_EQ(encode(list), hexBytes("30 31") + hexBytes(elementA) + hexBytes(elementB));

  // Server bodies around the short/long length boundary of the outer SEQUENCE
  // (content 127 and 128 octets) and of one OCTET STRING (128 and 300 octets).
  struct ServerCase { size_t notes; const char* prefix; } servers[] = {
      {108, "30 7F 02 01 07 04 00 04 03 3A 3A 31 02 02 00 A1 02 01 00 04 6C"},
      {109, "30 81 80 02 01 07 04 00 04 03 3A 3A 31 02 02 00 A1 02 01 00 04 6D"},
      {128, "30 81 94 02 01 07 04 00 04 03 3A 3A 31 02 02 00 A1 02 01 00 04 81 80"},
      {300, "30 82 01 41 02 01 07 04 00 04 03 3A 3A 31 02 02 00 A1 02 01 00 04 82 01 2C"},
  };
  // prefix holds everything up to the notes. The other parts and the notes' header take 19 octets,
  // so 108 octets of notes make 127 and 109 make 128, where the outer length becomes 81 80. With
  // 128 octets the notes' own length gains an octet: 17 + 3 + 128 = 148 (0x94). With 300 it is 17
  // + 4 + 300 = 321 (0x0141).
  for (const auto& c : servers) {
    const Bytes notes(c.notes, 'x');
    AsnComServerStructInfo s;
    fillServer(s, 7, "", "::1", 161, 0, notes);
    EXPECT_EQ(encode(s), hexBytes(c.prefix) + notes) << c.notes;
    AsnComServerStructInfo d;
    ASSERT_EQ(decode(d, hexBytes(c.prefix) + notes), 1) << c.notes;
    EXPECT_EQ(serverTexts(d), (std::vector<Bytes>{"", "::1", notes}));
    EXPECT_EQ(serverInts(d), (std::vector<int>{7, 161, 0}));
  }
}

TEST(AsnHexVectors, DecodingFormsAndErrors) {
  // Code 0 marks the forms that must decode. An INTEGER in place of the IP and a missing IP give
  // the same -114, because in both cases the decoder finds an INTEGER tag where the IP's is due.
  struct Case { const char* what; const char* hex; long code; } cases[] = {
      {"test vector", kVector, 0},
      {"constructed definite IP",
       "30 1F 02 01 01 04 01 61 24 0D 04 04 31 32 37 2E 04 05 30 2E 30 2E 31 02 02 00 A1 02 02 00 A2 04 00", 0},
      {"indefinite outer",
       "30 80 02 01 01 04 01 61 04 09 31 32 37 2E 30 2E 30 2E 31 02 02 00 A1 02 02 00 A2 04 00 00 00", 0},
      {"indefinite outer, constructed indefinite IP",
       "30 80 02 01 01 04 01 61 24 80 04 04 31 32 37 2E 04 05 30 2E 30 2E 31 00 00 02 02 00 A1 02 02 00 A2 04 00 00 00",
       0},
      {"seventh component",
       "30 1E 02 01 01 04 01 61 04 09 31 32 37 2E 30 2E 30 2E 31 02 02 00 A1 02 02 00 A2 04 00 02 01 05", -118},
      {"INTEGER for the IP",
       "30 1B 02 01 01 04 01 61 02 09 31 32 37 2E 30 2E 30 2E 31 02 02 00 A1 02 02 00 A2 04 00", -114},
      {"missing IP",
       "30 10 02 01 01 04 01 61 02 02 00 A1 02 02 00 A2 04 00", -114},
      {"SET tag", "31 1B 02 01 01 04 01 61 04 09 31 32 37 2E 30 2E 30 2E 31 02 02 00 A1 02 02 00 A2 04 00", -119},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeErrorCode<AsnComServerStructInfo>(hexBytes(c.hex)), c.code) << c.what;
    AsnComServerStructInfo d;
    // The same octets go through BDecPdu, which must agree with BDec on which bodies are valid.
    EXPECT_EQ(decode(d, hexBytes(c.hex)), c.code == 0 ? 1 : 0) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(serverInts(d), (std::vector<int>{1, 161, 162})) << c.what;
      EXPECT_EQ(serverTexts(d), (std::vector<Bytes>{"a", "127.0.0.1", ""})) << c.what;
    }
  }
  // A SET tag on the inner connection gives the outer class's code for a missing component, not
  // the connection's own wrong-tag code -107: the outer class checks the tag before it hands over.
  EXPECT_EQ(decodeErrorCode<AsnComConnIDQueueState>(
                hexBytes("30 17 31 12 02 01 01 02 01 02 02 01 03 02 01 01 04 01 68 02 01 04 02 01 00")),
            -108);
  // Here the connection is right and an OCTET STRING stands where the flag belongs.
  EXPECT_EQ(decodeErrorCode<AsnComConnIDQueueState>(
                hexBytes("30 17 30 12 02 01 01 02 01 02 02 01 03 02 01 01 04 01 68 02 01 04 04 01 00")),
            -109);
}

// A failed decoding leaves the components it had not yet decoded as they
// were, the failing one included (here an INTEGER too wide for 32 bits).
TEST(AsnServerStructInfo, FailedComponentKeepsItsValue) {
  AsnComServerStructInfo s;
  fillServer(s, 9, "old", "old-ip", 5, 6, "old-notes");
  // The listening port is 00 80 00 00 00, that is 2147483648, one more than INT_MAX.
  EXPECT_EQ(decode(s, hexBytes("30 1E 02 01 01 04 01 61 04 09 31 32 37 2E 30 2E 30 2E 31 "
                               "02 05 00 80 00 00 00 02 02 00 A2 04 00")),
            0);
  // The id before the failing port is new (1), while the port itself and the one after it keep 5
  // and 6. Of the texts, likewise, only the notes are still old.
  EXPECT_EQ(serverInts(s), (std::vector<int>{1, 5, 6}));  // reads back without throwing
  EXPECT_EQ(serverTexts(s), (std::vector<Bytes>{"a", "127.0.0.1", "old-notes"}));

  AsnComConnIDQueueState q;
  q.iQueueFullFlag = 3;
  // FF 7F FF FF FF is -2147483649, one below INT_MIN, so the lower limit is covered as well.
  EXPECT_EQ(decode(q, hexBytes("30 1B 30 12 02 01 01 02 01 02 02 01 03 02 01 01 04 01 68 02 01 04 "
                               "02 05 FF 7F FF FF FF")),
            0);
  EXPECT_EQ(static_cast<int>(q.iQueueFullFlag), 3);
}

// Once the first component's tag has been accepted, sConnID exists, even
// when its length cannot be read.
TEST(AsnConnIDQueueState, ConnectionIdExistsOnceItsTagIsAccepted) {
  AsnComConnIDQueueState q;
  // The inner tag 30 is there, but its length octet 81 announces one more octet that the data does
  // not have.
  EXPECT_EQ(decode(q, hexBytes("30 02 30 81")), 0);
  EXPECT_NE(q.sConnID, nullptr);
  // The same object is used again, so this also shows that the connection id left by the first
  // failure is dropped.
  EXPECT_EQ(decode(q, hexBytes("30 02 02 01")), 0);  // wrong tag: none
  EXPECT_EQ(q.sConnID, nullptr);
}


// The whole printed text of a nested value, written out: the runtime's own
// component formats (an INTEGER's ends in a line break), one TAB per level.
TEST(AsnPrint, NestedValueLiteralText) {
  AsnComConnIDQueueState q;
  fillConn(*q.sConnID, 1, -2, 3, 1, "h", 161);
  q.iQueueFullFlag = 1;
  // Numbers print as the hex of their encoded octets: -2 is 'fe' and 161 is '00a1' with its
  // leading zero. An integer's text ends in a line break, so its comma starts the next line, while
  // the string's comma follows directly.
  EXPECT_EQ(printed(q),
            "{ -- SEQUENCE -- AsnComConnIDQueueState\n"
            "\tsConnID { -- SEQUENCE -- AsnComConnectionStr\n"
            "\t\tiLocalProcID '01'H  -- \n,\n"
            "\t\tiRemoteProcID 'fe'H  -- \n,\n"
            "\t\tiTrapReceiverID '03'H  -- \n,\n"
            "\t\tbRegConnOK '01'H  -- \n,\n"
            "\t\tstrRemoteProcIP '68'H  -- \"h\" --,\n"
            "\t\tiRemoteLstPort '00a1'H  -- \n\n"
            "\t}\n,\n"
            "\tiQueueFullFlag '01'H  -- \n\n"
            "}\n");
  std::ostringstream xml;
  q.PrintXML(xml, "st");
  // In XML the integers carry their field name as element name, while the string has a fixed
  // element with the field name inside it. The title "st" replaces the outer class name only.
  EXPECT_EQ(xml.str(),
            "<st>\nAsnComConnIDQueueState SEQUENCE\n"
            "<sConnID>\nAsnComConnectionStr SEQUENCE\n"
            "<iLocalProcID type=\"INTEGER\">\n'01'H  -- \n</iLocalProcID>\n"
            "<iRemoteProcID type=\"INTEGER\">\n'fe'H  -- \n</iRemoteProcID>\n"
            "<iTrapReceiverID type=\"INTEGER\">\n'03'H  -- \n</iTrapReceiverID>\n"
            "<bRegConnOK type=\"INTEGER\">\n'01'H  -- \n</bRegConnOK>\n"
            "<OCTET_STRING>strRemoteProcIP-'68'H  -- \"h\" --</OCTET_STRING>\n"
            "<iRemoteLstPort type=\"INTEGER\">\n'00a1'H  -- \n</iRemoteLstPort>\n"
            "</sConnID>\n"
            "<iQueueFullFlag type=\"INTEGER\">\n'01'H  -- \n</iQueueFullFlag>\n"
            "</st>\n");
}

}  // namespace
