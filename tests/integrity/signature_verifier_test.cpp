/*
 * Checks that SignatureVerifier accepts a list file only when the text before a marker line
 * matches the Base64 RSA-MD5 signature after it, under the verifier's public key. Signatures come
 * from the openssl command, or from the test library's signer under Windows, over bodies the cases
 * choose. Each file is written to a temporary directory before Verify reads it by UTF-16 path. The
 * parameterised suite runs every list and body case once per test key pair. The key tests build
 * verifiers from PEM text or from the embedded key and check that a refused key verifies nothing.
 */
#include "integrity/signature_verifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "integrity/public_key.h"
#include "support/signed_lists.h"
#include "support/test_support.h"
#include "text/text.h"

namespace launcher {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Directory of the test key files, set by the build; every key below is a PEM file inside it.
const std::string kKeys = LAUNCHER_TEST_KEYS_DIR;
// The marker as a line of its own. The accepted layouts put exactly this between body and
// signature, while the cases that drop its line feed or add text after it are rejected.
const std::string kMarkerLine = std::string(kSignatureMarker) + "\n";

// Runs the command in a subshell with its standard error discarded, so openssl's complaints stay
// out of the test log. The caller treats any nonzero status from std::system as failure.
int RunShell(const std::string& command) {
  return std::system(("(" + command + ") 2>/dev/null").c_str());
}

// The standard Base64 text (64-character lines) of an RSA-MD5 signature of
// `body`, made by the openssl command as an independent signer.
std::string OpensslSignature(const TempDir& dir, const std::string& privateKey,
                             std::string_view body) {
#ifdef _WIN32
  // No openssl command runs under Wine: the test library's signer (libcrypto
  // through another API than the verifier's) stands in; the Linux build
  // checks against the command.
  static_cast<void>(dir);
  // The Windows branch returns here, so the file-based signing below runs only on other platforms.
  return testing::SignatureText(privateKey, body);
#endif
  // The body, the binary signature and its Base64 text each go to a file of their own in the
  // test's temporary directory, since the openssl command reads and writes files.
  const auto bodyPath = dir.Path() / "to-sign";
  const auto signaturePath = dir.Path() / "signature.bin";
  const auto textPath = dir.Path() / "signature.b64";
  WriteFileBytes(bodyPath, body);
  // Each path is put in single quotes so the shell takes it as one word.
  const int signResult = RunShell("openssl dgst -md5 -sign '" + privateKey + "' -out '" +
                                  signaturePath.string() + "' '" + bodyPath.string() + "'");
  const int encodeResult = RunShell("openssl base64 -in '" + signaturePath.string() + "' -out '" +
                                    textPath.string() + "'");
  // Both steps must succeed. On failure the test is marked failed but carries on, and the empty
  // string returned lets callers stop with ASSERT_FALSE(signature.empty()).
  if (signResult != 0 || encodeResult != 0) {
    ADD_FAILURE() << "openssl could not sign with " << privateKey;
    return {};
  }
  return ReadFileBytes(textPath);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again. For example, "a\nb" with "\n" replaced by "\r\n" becomes "a\r\nb"; the next
// search starts at index 3 and finds nothing.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One key pair of the parameterised suite. The name appears in test names and messages, and the
// two paths are PEM files under kKeys.
struct KeyPair {
  const char* name;
  std::string privateKey;
  std::string publicKey;
};

// Lets googletest print a parameter by its name instead of its raw bytes.
void PrintTo(const KeyPair& keys, std::ostream* out) {
  *out << keys.name;
}

// Built anew per test and parameter. The verifier holds the parameter's public key, and the
// temporary directory holds the signer's files and the list under test.
class SignatureVerifierTest : public ::testing::TestWithParam<KeyPair> {
 protected:
  // The public key is read as PEM text; whether it loaded is checked through HasKey.
  SignatureVerifierTest() : verifier_(ReadFileBytes(GetParam().publicKey)) {}

  // Signs with the parameter's private key, so the signature matches the key in verifier_.
  std::string Sign(std::string_view body) {
    return OpensslSignature(dir_, GetParam().privateKey, body);
  }

  // Every call writes to the same path, replacing the previous case's list, so each case is
  // verified on its own.
  bool VerifyBytes(std::string_view bytes) {
    const auto path = dir_.Path() / "list";
    WriteFileBytes(path, bytes);
    return verifier_.Verify(Utf8ToUtf16(path.string()));
  }

  TempDir dir_;
  SignatureVerifier verifier_;
};

// A body in the list format, with a comment line, ending in a line feed; every list case is built
// from it or from its signature.
const std::string kBody =
    "+0123456789abcdef0123456789abcdef /QUJD/ZGVm\n"
    "# a comment line\n"
    "+fedcba9876543210fedcba9876543210 Z2hp\n"
    "- /amtsbW5v\n";

// One variant of a signed list, and whether Verify must accept it.
struct ListCase {
  const char* name;
  // Builds the file from the body and the Base64 signature of kBody.
  std::function<std::string(const std::string& signature)> file;
  bool valid;
};

TEST_P(SignatureVerifierTest, SignedListVariants) {
  ASSERT_TRUE(verifier_.HasKey());
  // One signature of kBody serves every case; the cases that tamper with it use texts derived from
  // it below.
  const std::string signature = Sign(kBody);
  ASSERT_FALSE(signature.empty());
  std::string changedSignature = signature;
  // Index 10 falls inside the first Base64 line. Flipping it between 'A' and 'B' always changes a
  // character and keeps the text valid Base64.
  changedSignature[10] = changedSignature[10] == 'A' ? 'B' : 'A';
  // Searching back from size-2 skips the final line feed and finds the one that ends the
  // next-to-last line, so the cut keeps every line but the last. With 64-character lines, a
  // 1024-bit key gives 128 signature bytes, which are 172 characters on lines of 64, 64 and 44;
  // the cut keeps the first 130 bytes.
  std::string lastLineDropped =
      signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1);
  std::string changedBody = kBody;
  // Index 5 of kBody is the '4' in the first hash, so it becomes '0': one character differs and
  // the line keeps its form.
  changedBody[5] = changedBody[5] == '0' ? '1' : '0';

  // The case names double as failure messages, and the lambdas capture the derived texts by
  // reference.
  const ListCase cases[] = {
      {"valid", [&](const std::string& s) { return kBody + kMarkerLine + s; }, true},
      {"CR LF line ends everywhere",
       [&](const std::string& s) { return ReplaceAll(kBody + kMarkerLine + s, "\n", "\r\n"); },
       true},
      {"CR LF line ends in the body only",
       [&](const std::string& s) { return ReplaceAll(kBody, "\n", "\r\n") + kMarkerLine + s; },
       true},
      {"blank lines after the signature",
       [&](const std::string& s) { return kBody + kMarkerLine + s + "\n\n"; }, true},
      {"one body character changed",
       [&](const std::string& s) { return changedBody + kMarkerLine + s; }, false},
      {"one Base64 character changed",
       [&](const std::string&) { return kBody + kMarkerLine + changedSignature; }, false},
      {"last signature line missing",
       [&](const std::string&) { return kBody + kMarkerLine + lastLineDropped; }, false},
      {"a body line dropped",
       [&](const std::string& s) { return kBody.substr(0, kBody.rfind("- /")) + kMarkerLine + s; },
       false},
      {"no marker line", [&](const std::string& s) { return kBody + s; }, false},
      {"body only", [&](const std::string&) { return kBody; }, false},
      {"marker without signature", [&](const std::string&) { return kBody + kMarkerLine; }, false},
      {"marker at the very end without line feed",
       [&](const std::string&) { return kBody + std::string(kSignatureMarker); }, false},
      // The marker ends the body, but a list reader would read on past such a
      // line, into text nobody signed.
      {"text after the marker on its line",
       [&](const std::string& s) { return kBody + std::string(kSignatureMarker) + " x\n" + s; },
       false},
      {"an entry appended after the signature",
       [&](const std::string& s) {
         // The appended line lies after the signature, outside both the signed body and the Base64
         // text, so the file is refused.
         return kBody + kMarkerLine + s + "!00112233445566778899aabbccddeeff /ZXZpbA==\n";
       },
       false},
      {"padding inside the signature",
       [&](const std::string& s) {
         // An '=' after the eighth character puts Base64 padding where data must follow.
         return kBody + kMarkerLine + s.substr(0, 8) + "=" + s.substr(8);
       },
       false},
      {"signature twice", [&](const std::string& s) { return kBody + kMarkerLine + s + s; }, false},
  };
  // EXPECT_EQ goes on after a wrong case, so every failing variant is reported by its name.
  for (const ListCase& test : cases) {
    EXPECT_EQ(VerifyBytes(test.file(signature)), test.valid) << test.name;
  }
}

struct BodyCase {
  const char* name;
  std::string signedBody;  // what the signature covers
  std::string fileBody;    // what the file holds before the marker
  bool valid;
};

// Each case signs one text but writes another before the marker, which shows the bytes the
// verifier hashes: CR LF counts as LF, a lone CR and a NUL are data, and the body must end in a
// line feed.
TEST_P(SignatureVerifierTest, SignedDataIsTheTextModeBody) {
  // A line of 600 bytes, so one line spans more than one piece.
  const std::string longLine = std::string(600, 'L') + "\n";
  // In the CR CR LF case only the CR next to the line feed is dropped, so the signed text keeps
  // one CR.
  const BodyCase cases[] = {
      {"empty body signed as empty", "", "", true},
      {"empty body, signature over other data", "x\n", "", false},
      {"a line longer than a piece", longLine, longLine, true},
      {"a lone carriage return is data", "a\rb\n", "a\rb\n", true},
      {"a lone carriage return is not dropped", "ab\n", "a\rb\n", false},
      {"CR LF read as LF", "ab\n", "ab\r\n", true},
      {"CR CR LF keeps one CR", "ab\r\n", "ab\r\r\n", true},
      {"a NUL byte is signed data", std::string("ab\0cd\n", 6), std::string("ab\0cd\n", 6), true},
      {"text behind a NUL byte is covered", std::string("ab\0cd\n", 6), std::string("ab\0XY\n", 6),
       false},
      {"a body without a final line feed", "abc", "abc", false},
      // The marker in the middle of a long line ends the body for the piece
      // reader only; a list reader would not stop there.
      {"marker starting a piece inside a long line", std::string(255, 'x'), std::string(255, 'x'),
       false},
  };
  for (const BodyCase& test : cases) {
    // A new signature per case, since each case signs a different body.
    const std::string signature = Sign(test.signedBody);
    // With an empty body, the marker line is the first line of the file.
    EXPECT_EQ(VerifyBytes(test.fileBody + kMarkerLine + signature), test.valid) << test.name;
  }
}

// An empty path, a path to nothing and a path to a directory must each make Verify return false.
TEST_P(SignatureVerifierTest, PathsThatCannotBeRead) {
  EXPECT_FALSE(verifier_.Verify(u""));
  EXPECT_FALSE(verifier_.Verify(Utf8ToUtf16((dir_.Path() / "missing").string())));
  EXPECT_FALSE(verifier_.Verify(Utf8ToUtf16(dir_.Path().string())));
}

// Runs every parameterised test once per key size; the name generator gives the suffixes rsa1024
// and rsa2048.
INSTANTIATE_TEST_SUITE_P(Keys, SignatureVerifierTest,
                         ::testing::Values(KeyPair{"rsa1024", kKeys + "/test-only-private.pem",
                                                   kKeys + "/test-only-public.pem"},
                                           KeyPair{"rsa2048", kKeys + "/test-only-2048-private.pem",
                                                   kKeys + "/test-only-2048-public.pem"}),
                         [](const ::testing::TestParamInfo<KeyPair>& param) {
                           return param.param.name;
                         });

// A verifier built from PEM text reports through HasKey whether it got a key, and Verify must
// agree: only a loaded key accepts the list signed by the 1024-bit test key.
TEST(SignatureVerifierKeyTest, OnlyRsaPublicKeysOfAtMost2048BitsAreLoaded) {
  TempDir dir;
  // A list the 1024-bit test key signed, to show that a refused key verifies
  // nothing.
  const std::string signature = OpensslSignature(dir, kKeys + "/test-only-private.pem", kBody);
  const auto list = dir.Path() / "list";
  WriteFileBytes(list, kBody + kMarkerLine + signature);
  const std::string goodKey = ReadFileBytes(kKeys + "/test-only-public.pem");

  struct KeyCase {
    const char* name;
    std::string pem;
    bool loads;
  };
  // The refused inputs are no text, no PEM block, a block cut at 120 bytes, a private key, a
  // non-RSA key and an RSA key above 2048 bits. Text around a good key does not stop it from
  // loading.
  const KeyCase cases[] = {
      {"the 1024-bit test key", goodKey, true},
      {"the key with text around it", "note\n" + goodKey + "more\n", true},
      {"empty text", "", false},
      {"not a key", "hello\n", false},
      {"a cut-off key", goodKey.substr(0, 120), false},
      {"a private key", ReadFileBytes(kKeys + "/test-only-private.pem"), false},
      {"an EC public key", ReadFileBytes(kKeys + "/test-only-ec-public.pem"), false},
      {"an RSA key of 3072 bits", ReadFileBytes(kKeys + "/test-only-3072-public.pem"), false},
  };
  for (const KeyCase& test : cases) {
    // A new verifier per case, so no key carries over from one case to the next.
    const SignatureVerifier verifier(test.pem);
    EXPECT_EQ(verifier.HasKey(), test.loads) << test.name;
    EXPECT_EQ(verifier.Verify(Utf8ToUtf16(list.string())), test.loads) << test.name;
  }
}

// The default constructor takes the embedded key, whose text must equal the file the build was
// configured with.
TEST(SignatureVerifierKeyTest, EmbeddedKeyIsTheConfiguredFile) {
  EXPECT_EQ(EmbeddedPublicKeyPem(), ReadFileBytes(LAUNCHER_TEST_EMBEDDED_KEY_FILE));
  const SignatureVerifier verifier;
  EXPECT_TRUE(verifier.HasKey());
}

TEST(SignatureVerifierKeyTest, DefaultBuildVerifiesListsOfTheTestKey) {
  // The checks below need the embedded key to be the 1024-bit test key; a build with another key
  // skips them instead of failing.
  if (std::string(LAUNCHER_TEST_EMBEDDED_KEY_FILE) != kKeys + "/test-only-public.pem") {
    GTEST_SKIP() << "built with another public key";
  }
  TempDir dir;
  const std::string signature = OpensslSignature(dir, kKeys + "/test-only-private.pem", kBody);
  const auto list = dir.Path() / "list";
  WriteFileBytes(list, kBody + kMarkerLine + signature);
  const SignatureVerifier verifier;
  EXPECT_TRUE(verifier.Verify(Utf8ToUtf16(list.string())));
  // A signature by the 2048-bit test key over the same body must be refused by the embedded key.
  const std::string other = OpensslSignature(dir, kKeys + "/test-only-2048-private.pem", kBody);
  WriteFileBytes(list, kBody + kMarkerLine + other);
  EXPECT_FALSE(verifier.Verify(Utf8ToUtf16(list.string())));
}

}  // namespace
}  // namespace launcher
