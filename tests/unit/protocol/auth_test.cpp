// Greeting, introduction and challenge: between two computers, and against a scripted peer that
// says exactly what a test needs.

#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>

#include "protocol_test_support.h"
#include "util/hex.h"

namespace varbo::testing {
namespace {

// Exercises the opening of the protocol in two ways. Some tests run two full computers against
// each other with runExchange and compare what each side wrote, its result and its log; others run
// one computer against a ScriptedPeer, which reads our introduction, sends chosen bytes and then
// collects our result and remaining output. The handshake is greeting, root key, public key,
// challenge, then a signature over the other side's challenge. Expected texts are compared
// exactly, so a change to an error message or to the line order has to be made here too.
constexpr size_t AUTH_LINES = 5;  // greeting, three introduction lines, response

TEST(Authentication, ComputersWithEmptyLedgersAcceptEachOtherOnTheRootKeyAlone) {
  KeyPair root = newKeyPair();
  Computer c(root), n(root);
  ExchangeResult r = runExchange(c, n);
  ASSERT_TRUE(r.captain) << r.captain.error().text();
  ASSERT_TRUE(r.other) << r.other.error().text();
  // Both empty: one version request, the matching answer, goodbyes.
  EXPECT_EQ(afterLines(r.captainWrote, AUTH_LINES), "latest-version\ngoodbye\n");
  // The other side's "none" answers the captain's "latest-version", because its ledger holds no
  // transaction.
  EXPECT_EQ(afterLines(r.otherWrote, AUTH_LINES), "none\ngoodbye\n");
  // Each log names the key of the opposite computer, and exactly one such line may appear per
  // exchange.
  EXPECT_EQ(c.logLinesWith("Authentication with " + n.keys.publicHex() + " took ").size(), 1u);
  EXPECT_EQ(n.logLinesWith("Authentication with " + c.keys.publicHex() + " took ").size(), 1u);
}

TEST(Authentication, IntroductionIsGreetingRootKeyPublicKeyAndAFreshChallenge) {
  KeyPair root = newKeyPair();
  Computer c(root), n(root);
  ExchangeResult first = runExchange(c, n);
  ExchangeResult second = runExchange(c, n);
  // The third group starting with 4 and the fourth with 8, 9, a or b is the form of a random
  // (version 4) UUID. The 128 hexadecimal digits are a 64-byte signature. The tail uses [\s\S]*
  // because a dot does not match line feeds here, and regex_match must cover the whole output.
  std::regex intro("/varbo/1\nroot-key " + root.publicHex() + "\npublic-key " + c.keys.publicHex() +
                   "\nchallenge ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n"
                   "challenge-response ([0-9a-f]{128})\n[\\s\\S]*");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first.captainWrote, m1, intro)) << first.captainWrote;
  ASSERT_TRUE(std::regex_match(second.captainWrote, m2, intro)) << second.captainWrote;
  // Same computers, two exchanges: a repeated challenge would let an old response be replayed.
  EXPECT_NE(m1[1].str(), m2[1].str());
}

TEST(Authentication, DifferentCollectionsBothEndWithRootKeyMismatchAndGoodbye) {
  KeyPair root1 = newKeyPair(), root2 = newKeyPair();
  Computer c(root1), n(root2);
  ExchangeResult r = runExchange(c, n);
  ASSERT_FALSE(r.captain);
  ASSERT_FALSE(r.other);
  EXPECT_EQ(r.captain.error().text(), "Root key mismatch.");
  EXPECT_EQ(r.other.error().text(), "Root key mismatch.");
  // Skips 4 lines rather than AUTH_LINES: on a mismatch neither side sends a response, so the
  // goodbye directly follows the three introduction lines.
  EXPECT_EQ(afterLines(r.captainWrote, 4), "goodbye\n");
  EXPECT_EQ(afterLines(r.otherWrote, 4), "goodbye\n");
}

TEST(Authentication, NonEmptyLedgerRefusesAnUnknownUserAfterItsOwnResponse) {
  KeyPair root = newKeyPair();
  Computer c(root), n(root);
  // One transaction is enough to make n check the captain's key against its users; the captain's
  // own ledger stays empty and accepts n on the root key alone.
  n.ledger.add({fakeTransaction("book")});
  ExchangeResult r = runExchange(c, n);
  ASSERT_FALSE(r.other);
  EXPECT_EQ(r.other.error().text(), "Unknown user '" + c.keys.publicHex() + "'.");
  // The response is the fifth line, so n answers the challenge before it refuses the user.
  EXPECT_TRUE(afterLines(r.otherWrote, 4).starts_with("challenge-response "));
  EXPECT_EQ(afterLines(r.otherWrote, AUTH_LINES), "goodbye\n");
  // The captain meets the goodbye as the answer to its version request.
  ASSERT_FALSE(r.captain);
  EXPECT_EQ(r.captain.error().text(), "Subversive navigating!");
  EXPECT_EQ(afterLines(r.captainWrote, AUTH_LINES), "latest-version\n");

  // Once the key is a known user, the same pair succeeds, and the captain's empty ledger catches
  // up to n's version.
  n.ledger.addUser(c.keys.publicHex());
  ExchangeResult again = runExchange(c, n);
  EXPECT_TRUE(again.captain) << again.captain.error().text();
  EXPECT_TRUE(again.other) << again.other.error().text();
  EXPECT_EQ(c.ledger.currentTransactionVersion(), n.ledger.currentTransactionVersion());
}

TEST(Authentication, ComputerWithoutRootKeySendsGreetingAndGoodbyeOnly) {
  KeyPair root = newKeyPair();
  Computer c(root), n(root, /*hasRootKey=*/false);
  ExchangeResult r = runExchange(c, n);
  // A goodbye in place of the introduction is an orderly end, so both sides report success
  // although nothing was authenticated.
  EXPECT_TRUE(r.captain) << r.captain.error().text();
  EXPECT_TRUE(r.other) << r.other.error().text();
  EXPECT_EQ(r.otherWrote, "/varbo/1\ngoodbye\n");
  // The captain read the goodbye as the first introduction line and did not answer it.
  EXPECT_EQ(afterLines(r.captainWrote, 4), "");
}

// One scripted peer answer per row: what the peer says after reading our introduction, and how our
// side ends. Placeholders: {root} the root key, {pub} the peer's key, {sig} its valid response.
struct AuthCase {
  // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* name;
  // Holds placeholders instead of real values, because the keys and the challenge exist only once
  // the test runs.
  std::string script;
  std::string error;  // empty: success expected
  bool goodbye;       // whether our side says goodbye after its response or introduction
};

class AuthScript : public ::testing::TestWithParam<AuthCase> {};

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    // Searches from the start after each replacement, so a key may occur many times, but a value
    // must not contain its own key or the loop would not end. The braces belong to the key, which
    // keeps {sig} from matching inside {wrongsig}.
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST_P(AuthScript, EndsAsExpected) {
  const AuthCase& tc = GetParam();
  KeyPair root = newKeyPair();
  KeyPair peerKeys = newKeyPair();
  Computer ours(root);
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->runProtocolV1(s, false); });
  // Has to come before the script is filled in, since {sig} signs the challenge that our side has
  // just sent.
  std::string challenge = peer.readIntroduction();
  ASSERT_FALSE(challenge.empty());
  std::string upperRoot = root.publicHex();
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upperRoot) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  peer.send(fill(tc.script, {{"{root}", root.publicHex()},
                             {"{ROOT}", upperRoot},
                             {"{pub}", peerKeys.publicHex()},
                             {"{sig}", peerKeys.sign(challenge)},
                             {"{wrongsig}", peerKeys.sign(challenge + "x")}}));
  // Ends our side's input after the script, so rows that stop early finish with "End of stream."
  // instead of waiting for more.
  peer.theirs->shutdownWrite();
  Status status = peer.result();
  std::string rest = peer.readRest();
  if (tc.error.empty()) {
    EXPECT_TRUE(status) << status.error().text();
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), fill(tc.error, {{"{pub}", peerKeys.publicHex()}}));
  }
  // No goodbye is expected when the greeting was wrong or the peer said goodbye before its
  // response.
  EXPECT_EQ(rest.ends_with("goodbye\n"), tc.goodbye) << rest;
}

const std::string G = "/varbo/1\n";
// Leaves out the greeting so that a row can put a different one in front, as the carriage return
// row does.
const std::string INTRO = "root-key {root}\npublic-key {pub}\nchallenge 0b8f6c1e-7d3a-4a8e-9c1b-2f6e5d4c3b2a\n";

// Rows follow the order of the handshake. The challenge line closes the introduction and triggers
// the root key check: a root key sent after it comes too late, while of two sent before it the
// later one counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthScript,
    ::testing::Values(
        AuthCase{"another_protocols_banner", "SSH-2.0-OpenSSH_9.2\n", "Not a varbo protocol version 1.", false},
        AuthCase{"greeting_with_carriage_return", "/varbo/1\r\n" + INTRO, "Not a varbo protocol version 1.", false},
        AuthCase{"garbage_bytes", std::string("\x00\xff\x13garbage\n", 11), "Not a varbo protocol version 1.", false},
        AuthCase{"nothing_at_all", "", "End of stream.", true},
        AuthCase{"goodbye_instead_of_introduction", G + "goodbye\n", "", false},
        AuthCase{"unknown_introduction_line", G + "hello there\n", "Bad intoduction argument 'hello'.", true},
        AuthCase{"challenge_before_root_key", G + "public-key {pub}\nchallenge x\nroot-key {root}\n",
                 "Root key mismatch.", true},
        AuthCase{"upper_case_root_key", G + "root-key {ROOT}\npublic-key {pub}\nchallenge x\n", "Root key mismatch.",
                 true},
        AuthCase{"no_root_key", G + "public-key {pub}\nchallenge x\n", "Root key mismatch.", true},
        AuthCase{"endless_introduction",
                 [] {
                   std::string lines = G;
                   // Twenty valid lines without a challenge pass the limit of 16, so the length
                   // alone causes the error.
                   for (int i = 0; i < 20; ++i) lines += "public-key {pub}\n";
                   return lines;
                 }(),
                 "Introduction longer than 16 lines.", true},
        AuthCase{"later_root_key_replaces_earlier", G + "root-key 00\nroot-key {root}\npublic-key {pub}\nchallenge "
                 "x\ngoodbye\n", "", false},
        AuthCase{"valid_response", G + INTRO + "challenge-response {sig}\ngoodbye\n", "", true},
        AuthCase{"goodbye_instead_of_response", G + INTRO + "goodbye\n", "", false},
        AuthCase{"other_line_instead_of_response", G + INTRO + "latest-version\n",
                 "Bad intoduction argument 'latest-version'.", true},
        AuthCase{"public_key_not_hexadecimal",
                 G + "root-key {root}\npublic-key zz\nchallenge x\nchallenge-response {sig}\n",
                 "Invalid hexadecimal digit 'z'.", true},
        AuthCase{"public_key_too_short",
                 G + "root-key {root}\npublic-key abcd\nchallenge x\nchallenge-response {sig}\n",
                 "Bad given public key 'abcd', but still in the current state's users...", true},
        AuthCase{"response_not_hexadecimal", G + INTRO + "challenge-response xyz\n", "Invalid hexadecimal digit 'x'.",
                 true},
        AuthCase{"response_too_short", G + INTRO + "challenge-response abcdef\n", "Bad challenge response.", true},
        AuthCase{"response_signs_other_text", G + INTRO + "challenge-response {wrongsig}\n", "Failed authentication!",
                 true},
        AuthCase{"end_of_stream_before_response", G + INTRO, "End of stream.", true}),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

TEST(Authentication, UnknownUserIsRefusedByANonEmptyLedgerOnly) {
  KeyPair root = newKeyPair();
  KeyPair peerKeys = newKeyPair();
  Computer ours(root);
  ours.ledger.add({fakeTransaction("book")});
  ScriptedPeer peer;
  peer.start([&](BufferedStream& s) { return ours.protocol->runProtocolV1(s, false); });
  std::string challenge = peer.readIntroduction();
  // The response is valid and the write side stays open, so the refusal can come only from the
  // unknown key, not from a bad signature or the end of the stream.
  peer.send(G + "root-key " + root.publicHex() + "\npublic-key " + peerKeys.publicHex() + "\nchallenge x\n" +
            "challenge-response " + peerKeys.sign(challenge) + "\n");
  Status status = peer.result();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Unknown user '" + peerKeys.publicHex() + "'.");
  // Comparing the exact signature works because Ed25519 gives the same signature for the same key
  // and text.
  EXPECT_EQ(peer.readRest(), "challenge-response " + ours.keys.sign("x") + "\ngoodbye\n");
}

// A challenge is signed exactly as it came, whatever its length, and always as one line: a peer
// cannot get a text with a line feed signed, so no response can pass for a transaction's signature
// (every transaction body ends with a line feed).
TEST(Authentication, ChallengeIsSignedAsItCameAndNeverHoldsALineFeed) {
  KeyPair root = newKeyPair();
  // In turn: an empty text, inner double spaces with a trailing carriage return, 69980 characters
  // that exceed the line limit, and a text shaped like a transaction body with line feeds inside.
  for (std::string challenge : {std::string(""), std::string("a b  c\r"), std::string(70000 - 20, 'q'),
                                std::string("D book\nF title\nA 00\nT 5")}) {
    Computer ours(root);
    ScriptedPeer peer;
    peer.start([&](BufferedStream& s) { return ours.protocol->runProtocolV1(s, false); });
    peer.readIntroduction();
    // The key 00 is unusable, yet a response is still expected: our side signs before it needs the
    // peer's key.
    peer.send(G + "root-key " + root.publicHex() + "\npublic-key 00\nchallenge " + challenge + "\n");
    peer.theirs->shutdownWrite();
    Status status = peer.result();
    std::string rest = peer.readRest();
    // Without a line feed find gives npos, and substr then returns the whole challenge.
    std::string firstLine = challenge.substr(0, challenge.find('\n'));
    // The 11 is "challenge " with its space, 10 characters, plus the line feed. For the long text
    // 69980 + 11 = 69991, above 65536.
    if (firstLine.size() + 11 > MAX_PROTOCOL_LINE) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), "Line longer than 65536 bytes.");
      continue;
    }
    ASSERT_TRUE(rest.starts_with("challenge-response ")) << rest;
    // "challenge-response " is 19 characters long; the signature's 128 digits follow.
    std::string response = rest.substr(19, 128);
    std::vector<uint8_t> sig = *fromHex(response);
    auto verifies = [&](const std::string& text) {
      return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                         ours.keys.publicKey.data()) == 0;
    };
    EXPECT_TRUE(verifies(firstLine));
    // Guards the separation from transactions: the signed text must not include the line feed that
    // ended the line.
    EXPECT_FALSE(verifies(firstLine + "\n"));
    if (firstLine != challenge) {
      // The rest of a smuggled text arrives as the next line, where a response was due.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), "Bad intoduction argument 'F'.");
    }
  }
}

}  // namespace
}  // namespace varbo::testing
