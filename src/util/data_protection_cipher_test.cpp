/*
 * Checks the cipher layers from the bottom up: AES blocks and MD5 digests against fixed answers,
 * then padding, error codes, hexadecimal text, key handling and format tags. A raw cipher under
 * the same key serves as the instrument for the layer above: it opens ciphertext without the
 * trailer rule, so the padding can be seen, and it enciphers plaintexts whose trailers were made
 * by hand. Keys cannot be read back from an engine, so tests compare what two engines make of the
 * same input. Destinations filled with 0xEE reveal a failing call that wrote something.
 */
#include "util/data_protection_cipher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/byte_buffer_hex.h"
#include "testing/data_protection_test_settings.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Bytes;

// A text that does not convert marks the test as failed but does not stop it; the caller then goes
// on with whatever was converted.
Bytes Hex(std::u16string_view hex) {
  Bytes bytes;
  EXPECT_TRUE(HexToBytes(hex, bytes));
  return bytes;
}

// Neighbouring bytes differ, so a shifted or lost byte shows in a comparison. The values start
// again at 0 after 255.
Bytes SequenceFromZero(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(AesCipher, KnownAnswerVectors) {
  struct Case {
    std::u16string key;
    std::u16string cipher;
  };
  // The FIPS-197 example vectors for the three key lengths.
  const Case cases[] = {
      {u"000102030405060708090a0b0c0d0e0f", u"69c4e0d86a7b0430d8cdb78070b4c55a"},
      {u"000102030405060708090a0b0c0d0e0f1011121314151617", u"dda97ca4864cdfe06eaf70a0ec0d7191"},
      {u"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       u"8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = Hex(u"00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    CAesCipher aes;
    // The key bytes are a temporary that ends with this statement, so MakeKey must have taken all
    // it needs before it returns.
    aes.MakeKey(Hex(c.key));
    Bytes out(16);
    aes.EncryptBlock(plain.data(), out.data());
    EXPECT_EQ(BytesToHex(out, true), c.cipher);
    // Deciphers in place: input and output are the same block.
    aes.DecryptBlock(out.data(), out.data());
    EXPECT_EQ(out, plain);
  }
}

// One cipher given keys one after the other, a key again right after itself and after others,
// enciphers as a new one with that key.
TEST(AesCipher, KeysSetAgainAndInTurn) {
  const std::u16string keys[] = {u"000102030405060708090a0b0c0d0e0f",
                                 u"000102030405060708090a0b0c0d0e0f1011121314151617"};
  const std::u16string ciphers[] = {u"69c4e0d86a7b0430d8cdb78070b4c55a", u"dda97ca4864cdfe06eaf70a0ec0d7191"};
  const Bytes plain = Hex(u"00112233445566778899aabbccddeeff");
  CAesCipher aes;
  // The order covers both keys set twice running and changes in both directions, between a 16-byte
  // and a 24-byte key. Each round also deciphers, so a schedule left over from the previous key
  // would show in either direction.
  for (const int which : {0, 0, 1, 1, 0, 1}) {
    aes.MakeKey(Hex(keys[which]));
    Bytes out(16);
    aes.EncryptBlock(plain.data(), out.data());
    EXPECT_EQ(BytesToHex(out, true), ciphers[which]);
    aes.DecryptBlock(out.data(), out.data());
    EXPECT_EQ(out, plain);
  }
}

TEST(AesCipher, EachBlockOnItsOwnAndErrorsRaised) {
  CAesCipher aes;
  Bytes buffer(32, 0x5A);
  // Must come before MakeKey. The length is valid, so the missing key is the sole reason to throw.
  // std::invalid_argument derives from std::logic_error and would pass here too.
  EXPECT_THROW(aes.Encrypt(buffer.data(), buffer.data(), 32), std::logic_error);
  aes.MakeKey(SequenceFromZero(16));
  aes.Encrypt(buffer.data(), buffer.data(), 32);
  // Both halves held the same 16 bytes, so without chaining their ciphertexts are equal.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), Bytes(buffer.begin() + 16, buffer.end()));
  EXPECT_THROW(aes.Encrypt(buffer.data(), buffer.data(), 0), std::invalid_argument);
  EXPECT_THROW(aes.Decrypt(buffer.data(), buffer.data(), 17), std::invalid_argument);
  EXPECT_THROW(aes.MakeKey(SequenceFromZero(15)), std::invalid_argument);
  // The key length is valid here, so it is the block length of 24 that is refused.
  EXPECT_THROW(aes.MakeKey(SequenceFromZero(16), 24), std::invalid_argument);
}

TEST(Md5Digest, DigestOfUtf16LeBytes) {
  CMd5Digest digest;
  // With nothing added this is the MD5 of empty input. HexDigest starts anew each time, so the
  // later digests do not contain earlier text.
  EXPECT_EQ(digest.HexDigest(), u"d41d8cd98f00b204e9800998ecf8427e");
  digest.Update(u"ab");  // 61 00 62 00
  EXPECT_EQ(digest.HexDigest(), u"aa3a791e273bce9cf4a2a7caa9028b36");
  digest.Update(u"a");
  digest.Update(u"b");
  EXPECT_EQ(digest.HexDigest(), u"aa3a791e273bce9cf4a2a7caa9028b36");
}

// Deciphers without the trailer rule, to look at the padded plaintext itself.
Bytes RawPlaintext(std::u16string_view key, const Bytes& cipher) {
  // Raw mode returns every deciphered byte, padding and trailer included, so the result is as long
  // as the ciphertext, which must be whole blocks.
  CDataProtectionCipher raw(key, true);
  Bytes plain(cipher.size());
  EXPECT_EQ(raw.DecryptBuffer(cipher, plain), static_cast<int>(cipher.size()));
  return plain;
}

TEST(DataProtectionCipher, PaddingAndLengthTrailer) {
  struct Case {
    std::size_t n;
    bool raw;
    int result;
  };
  // Not raw, the size is n plus 4 trailer bytes, rounded up to 16: 12 + 4 fills one block, 13 + 4
  // = 17 needs two, 28 + 4 fills two, 29 + 4 = 33 needs three. Empty input gives 0 and no block in
  // either mode. Raw adds nothing, so 20 bytes are refused.
  const Case cases[] = {
      {12, false, 16}, {13, false, 32}, {16, false, 32}, {28, false, 32}, {29, false, 48},
      {0, false, 0},   {16, true, 16},  {20, true, -3},  {0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    CDataProtectionCipher cipher(u"key", c.raw);
    const Bytes source = SequenceFromZero(c.n);
    Bytes destination(64, 0xEE);
    const int result = cipher.EncryptBuffer(source, destination);
    // ASSERT, because the result is used as a size below.
    ASSERT_EQ(result, c.result);
    if (result <= 0) {
      EXPECT_EQ(destination, Bytes(64, 0xEE));
      continue;
    }
    // Cut to the bytes written; the 0xEE rest is not ciphertext and would decipher to noise.
    destination.resize(static_cast<std::size_t>(result));
    const Bytes plain = RawPlaintext(u"key", destination);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + c.n), source);
    if (!c.raw) {
      // Zero bytes, then n as 32-bit little-endian number in the last four.
      EXPECT_EQ(Bytes(plain.begin() + c.n, plain.end() - 4), Bytes(plain.size() - 4 - c.n, 0));
      // No n in the table is above 29, so the lowest byte holds it and the other three are 0.
      EXPECT_EQ(Bytes(plain.end() - 4, plain.end()),
                (Bytes{static_cast<std::uint8_t>(c.n), 0, 0, 0}));
    }
    // Room for the n plaintext bytes is enough; the padding needs no space in the destination.
    Bytes back(c.n);
    EXPECT_EQ(cipher.DecryptBuffer(destination, back), static_cast<int>(c.n));
    EXPECT_EQ(back, source);
  }

  CDataProtectionCipher cipher(u"key", false);
  // One byte less than the 16 that 12 bytes of plaintext need. Enciphering reports this as
  // kErrorLength, while deciphering with a trailer reports a small destination as kErrorTooSmall.
  Bytes too_small(15, 0xEE);
  EXPECT_EQ(cipher.EncryptBuffer(SequenceFromZero(12), too_small), CDataProtectionCipher::kErrorLength);
  EXPECT_EQ(too_small, Bytes(15, 0xEE));
}

TEST(DataProtectionCipher, DecipherErrorCodes) {
  // A 32-byte plaintext whose trailer is set by hand, enciphered without the trailer rule.
  auto with_trailer = [](std::uint32_t trailer) {
    Bytes plain(32, 0x41);
    // Lowest byte first at index 28: a trailer of 40 gives 28 00 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) plain[28 + i] = static_cast<std::uint8_t>(trailer >> (8 * i));
    CDataProtectionCipher raw(u"key", true);
    Bytes cipher(32);
    EXPECT_EQ(raw.EncryptBuffer(plain, cipher), 32);
    return cipher;
  };
  struct Case {
    const char* name;
    bool raw;
    Bytes source;
    std::size_t destination_size;
    int result;
  };
  // In 32 bytes of plaintext the trailer starts at index 28, so 28 is the largest length it can
  // state; 29 would count the trailer's own first byte, and 0xFFFFFFFF is -1 as a signed number. A
  // length of 20 does not fit 19 bytes, while 28 fits 28 exactly. Raw mode has no trailer and
  // answers both of its bad sizes with kErrorLength.
  const Case cases[] = {
      {"not whole blocks", false, Bytes(15, 1), 64, CDataProtectionCipher::kErrorLength},
      {"trailer past the data", false, with_trailer(40), 64, CDataProtectionCipher::kErrorTrailer},
      {"trailer into itself", false, with_trailer(29), 64, CDataProtectionCipher::kErrorTrailer},
      {"negative trailer", false, with_trailer(0xFFFFFFFF), 64, CDataProtectionCipher::kErrorTrailer},
      {"destination too small", false, with_trailer(20), 19, CDataProtectionCipher::kErrorTooSmall},
      {"largest trailer", false, with_trailer(28), 28, 28},
      {"raw, destination too small", true, Bytes(32, 1), 31, CDataProtectionCipher::kErrorLength},
      {"raw, not whole blocks", true, Bytes(31, 1), 64, CDataProtectionCipher::kErrorLength},
      {"empty", false, Bytes(), 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDataProtectionCipher cipher(u"key", c.raw);
    Bytes destination(c.destination_size, 0xEE);
    EXPECT_EQ(cipher.DecryptBuffer(c.source, destination), c.result);
    if (c.result <= 0) {
      EXPECT_EQ(destination, Bytes(c.destination_size, 0xEE));
    }
  }
}

TEST(DataProtectionCipher, TextsAsHexadecimal) {
  CDataProtectionCipher cipher(u"password", false);
  const std::u16string hex = cipher.EncryptTextToHex(u"abc\u00E9\u4E2D");
  ASSERT_EQ(hex.size(), 32u);  // 12 bytes of text and terminator, 4 of trailer
  EXPECT_EQ(hex.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
  EXPECT_EQ(cipher.DecryptHexText(hex), u"abc\u00E9\u4E2D");
  EXPECT_EQ(cipher.DecryptHexText(ToLowerWide(hex)), u"abc\u00E9\u4E2D");
  EXPECT_EQ(cipher.DecryptHexText(hex + u"Z"), u"abc\u00E9\u4E2D");  // trailing single ignored
  // Unlike an empty buffer, an empty text still has its zero code unit: 2 + 4 bytes, padded to one
  // block.
  EXPECT_EQ(cipher.EncryptTextToHex(u"").size(), 32u);
  EXPECT_EQ(cipher.DecryptHexText(cipher.EncryptTextToHex(u"")), u"");

  // What does not decipher comes back unchanged, and TryDecryptHexText says why.
  struct Case {
    std::u16string hex;
    int result;
  };
  CDataProtectionCipher one_byte(u"password", false);
  // One byte has a valid trailer, so the buffer operation succeeds, but a UTF-16 code unit needs
  // two; the text operation has to refuse it.
  Bytes short_cipher(16);
  ASSERT_EQ(one_byte.EncryptBuffer(Bytes{0x41}, short_cipher), 16);
  // The 31 characters lose their single last one and give 15 bytes, just as the 30 do, which is
  // not a whole block.
  const Case cases[] = {
      {u"not hexadecimal!", CDataProtectionCipher::kErrorNotHex},
      {hex.substr(0, 31), CDataProtectionCipher::kErrorLength},
      {hex.substr(0, 30), CDataProtectionCipher::kErrorLength},
      {BytesToHex(short_cipher), CDataProtectionCipher::kErrorShortText},
  };
  for (const Case& c : cases) {
    std::u16string text = u"untouched";
    EXPECT_EQ(cipher.TryDecryptHexText(c.hex, text), c.result);
    EXPECT_EQ(text, u"untouched");
    EXPECT_EQ(cipher.DecryptHexText(c.hex), c.hex);
  }
  // Nothing in the ciphertext names its key. The wrong one is noticed because the last four
  // deciphered bytes state a length that one block cannot hold; with fixed keys and text the
  // outcome is the same in each run.
  CDataProtectionCipher wrong(u"other", false);
  std::u16string text;
  EXPECT_EQ(wrong.TryDecryptHexText(hex, text), CDataProtectionCipher::kErrorTrailer);
  EXPECT_EQ(wrong.DecryptHexText(hex), hex);
}

TEST(DataProtectionCipher, BytesAsHexadecimal) {
  for (bool raw : {false, true}) {
    CDataProtectionCipher cipher(u"k", raw);
    const Bytes bytes = SequenceFromZero(32);
    const std::u16string hex = cipher.EncryptBytesToHex(bytes);
    // Not raw: the 64 hex characters (128 bytes, terminator, trailer: 144) enciphered as text.
    EXPECT_EQ(hex.size(), raw ? 64u : 288u);
    Bytes back(32, 0xEE);
    EXPECT_EQ(cipher.DecryptHexToBytes(back, hex), 32);
    EXPECT_EQ(back, bytes);
    Bytes part(4);
    // Raw needs room for all 32 bytes. Otherwise 4 bytes are copied and the full count of 32 is
    // returned, so a caller must compare the result with its buffer size to notice the cut.
    EXPECT_EQ(cipher.DecryptHexToBytes(part, hex), raw ? CDataProtectionCipher::kErrorLength : 32);
    EXPECT_EQ(cipher.DecryptHexToBytes(back, u"XYZW"), CDataProtectionCipher::kErrorNotHex);
  }
  CDataProtectionCipher raw(u"k", true);
  // The text form has no error code: 20 bytes are not whole blocks, and the failure appears as an
  // empty string.
  EXPECT_EQ(raw.EncryptBytesToHex(SequenceFromZero(20)), u"");
}

TEST(DataProtectionCipher, SetKeyUsesTheTextsNonZeroBytes) {
  // Enciphers one fixed block with either class; equal output stands for equal keys. A
  // CDataProtectionCipher passed here must be raw, since a trailer would make 16 bytes need 32.
  auto encipher_block = [](auto& engine) {
    Bytes block = SequenceFromZero(16);
    Bytes out(16);
    // The two classes share no such method, so the branch that does not fit must be discarded at
    // compile time.
    if constexpr (std::is_same_v<std::decay_t<decltype(engine)>, CAesCipher>)
      engine.EncryptBlock(block.data(), out.data());
    else
      EXPECT_EQ(engine.EncryptBuffer(block, out), 16);
    return out;
  };
  auto aes_with = [&](Bytes key) {
    key.resize(16, 0);
    CAesCipher aes;
    aes.MakeKey(key);
    return encipher_block(aes);
  };

  CDataProtectionCipher cipher(u"abc", true);
  EXPECT_EQ(encipher_block(cipher), aes_with({'a', 'b', 'c'}));
  std::u16string previous;
  ASSERT_TRUE(cipher.SetKey(&previous, u"ABCDEFGHIJKLMNOPQRST"));
  EXPECT_EQ(previous, u"abc");
  EXPECT_EQ(encipher_block(cipher), aes_with({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                              'K', 'L', 'M', 'N', 'O', 'P'}));
  // U+0141 gives its bytes 41 01; U+4E00 only 4E (its zero byte is left out).
  ASSERT_TRUE(cipher.SetKey(nullptr, u"\u0141\u4E00"));
  // Two characters went in and three came out, one for each key byte. Setting this form again
  // gives the same key, because the zero high bytes drop out.
  EXPECT_EQ(cipher.GetKeyText(), u"\u0041\u0001\u004E");
  EXPECT_EQ(encipher_block(cipher), aes_with({0x41, 0x01, 0x4E}));

  // Refused: more than 512 characters, or more than 512 key bytes. Nothing changes.
  const Bytes before = encipher_block(cipher);
  previous = u"stale";
  EXPECT_FALSE(cipher.SetKey(&previous, std::u16string(513, u'a')));
  EXPECT_TRUE(previous.empty());
  // 300 characters pass the first limit, but each gives two non-zero bytes, and 600 key bytes
  // exceed the second.
  EXPECT_FALSE(cipher.SetKey(nullptr, std::u16string(300, u'\u4141')));
  EXPECT_EQ(encipher_block(cipher), before);
  EXPECT_THROW(CDataProtectionCipher(std::u16string(513, u'a'), false), std::invalid_argument);

  // SetKeyText keys the engine but keeps the remembered key text.
  ASSERT_TRUE(cipher.SetKeyText(u"xyz"));
  EXPECT_EQ(encipher_block(cipher), aes_with({'x', 'y', 'z'}));
  EXPECT_EQ(cipher.GetKeyText(), u"\u0041\u0001\u004E");
}

TEST(DataProtectionCipher, KeyDerivationAndKeyForms) {
  // Must exist before the first derivation: the prefix, salt and key texts expected below are
  // those of these settings.
  test::ScopedTestDataProtectionSettings settings;
  // Salt "abcdefghij" with steps 0-6 applied: "0W1X2Y3hij".
  CMd5Digest digest;
  digest.Update(u"PFX:input0W1X2Y3hij");
  const std::u16string expected = digest.HexDigest();
  // The literal ties the expected value down, so the test does not merely compare the digest class
  // with itself.
  EXPECT_EQ(expected, u"3bd776ee9de20d79f6dbc9bade635aa5");
  EXPECT_EQ(CDataProtectionCipher::DeriveProtectionKey(u"input"), expected);

  EXPECT_EQ(CDataProtectionCipher::GetKeyText1(1), u"TestKeyOne-13");
  EXPECT_EQ(CDataProtectionCipher::GetKeyText2(1), u"TestKeyTwo-15ch");
  EXPECT_EQ(CDataProtectionCipher::GetKeyText1(2),
            CDataProtectionCipher::DeriveProtectionKey(u"TestKeyOne-13"));
  EXPECT_EQ(CDataProtectionCipher::GetKeyText2(2),
            CDataProtectionCipher::DeriveProtectionKey(u"TestKeyTwo-15ch"));

  // Format 2 with derivation keys the engine with the derived key text.
  CDataProtectionCipher derived(u"pw", false);
  // This sets a flag and nothing else; the engine gets the derived key when SetMode runs, so the
  // order matters even though the format is already 2.
  derived.SetDeriveKey(true);
  derived.SetMode(2);
  CDataProtectionCipher plain(u"x", false);
  // The digest text has 32 characters, of which the engine uses the first 16 as its key.
  plain.SetKeyText(CDataProtectionCipher::DeriveProtectionKey(u"pw"));
  const std::u16string hex = derived.EncryptTextToHex(u"line");
  EXPECT_EQ(plain.DecryptHexText(hex), u"line");
  // The derive flag is still set, but format 1 ignores it and keys the engine with "pw" itself.
  // Equal key and text give equal ciphertext, so the hexadecimal texts can be compared directly.
  derived.SetMode(1);
  EXPECT_EQ(derived.GetMode(), 1);
  EXPECT_EQ(CDataProtectionCipher(u"pw", false).EncryptTextToHex(u"line"),
            derived.EncryptTextToHex(u"line"));
}

TEST(DataProtectionCipher, FormatFromTag) {
  Bytes header(16, 0);
  EXPECT_EQ(CDataProtectionCipher::FormatFromTag(header), -1);
  header = Hex(u"B0689E557F42114FBF9EEEA51288F2AE");
  EXPECT_EQ(CDataProtectionCipher::FormatFromTag(header), 1);
  header = Hex(u"351FD3BB7AEFDF4592DFBEFF33C2AFC7");
  EXPECT_EQ(CDataProtectionCipher::FormatFromTag(header), 2);
  // Ten bytes of a valid tag are too few to match, so the result is -1; the 16 bytes before were
  // enough without the rest of a header.
  header.resize(10);
  EXPECT_EQ(CDataProtectionCipher::FormatFromTag(header), -1);
}

}  // namespace
}  // namespace zorvik
