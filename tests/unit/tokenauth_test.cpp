/*
 * Checks the API key test from both ends: reading a stored Argon2 hash in PHC text form, and
 * judging the header values a request presents. parse_phc turns the text into fields, verify_key
 * computes the hash again from them, and presented_key strips the optional "Bearer " prefix;
 * check_api_key joins these into one result. The tests fix the line between a refused key
 * (Unauthorized, 401) and a configuration that cannot be used (InternalError, 500). They also fix
 * the order of the checks: provider first, then header, then stored hash.
 */
#include "api/tokenauth.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

namespace {

using api::tokenauth::Argon2Variant;
using api::tokenauth::AuthKeyProvider;
using api::tokenauth::AuthResult;
using api::tokenauth::check_api_key;
using api::tokenauth::parse_phc;
using api::tokenauth::presented_key;
using api::tokenauth::verify_key;

// Produced by the Argon2 reference implementation (libargon2) for the key
// "correct horse" and the salt "0123456789abcdef", so a unit or parameter-order
// slip on our side cannot cancel out against the same slip in the test.
constexpr const char* kRefArgon2id =
    "$argon2id$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc";
constexpr const char* kRefArgon2i =
    "$argon2i$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$M8M9IunYHApl7wj0Dg+5CqEc2CuQPEBiS8OCpfVunfo";
constexpr const char* kRefArgon2idShort =  // m=64, t=2, 20-byte output
    "$argon2id$v=19$m=64,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$M0HNPj1KT5D5kxWp17g6rq3Ua5U";
// Argon2d is a valid variant that libsodium does not offer, so this hash may parse but can never
// verify.
constexpr const char* kRefArgon2d =
    "$argon2d$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$GBkKnqIg8PRjz7isj/OLnOReLjnE/5c49V0jLh4qioQ";
constexpr const char* kRefEmptyKey =  // key "", m=8, t=1, 16-byte output
    "$argon2id$v=19$m=8,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$hbJ1ohlLKVU4J4P1p07fhg";
constexpr const char* kRefKey = "correct horse";

// Makes a PHC string with libsodium itself, using 3 passes and 4096 * 1024 bytes of memory. PHC
// counts memory in KiB, so the text says m=4096. The salt is random, so the text differs on each
// run.
std::string libsodium_hash(std::string_view key, int alg) {
    // sodium_init gives 0 the first time and 1 when already done; only a negative value is a
    // failure.
    EXPECT_GE(sodium_init(), 0);
    std::array<char, crypto_pwhash_STRBYTES> out{};
    EXPECT_EQ(crypto_pwhash_str_alg(out.data(), key.data(), key.size(), 3, 4096 * 1024, alg), 0);
    // The buffer holds a zero-terminated string, so the returned std::string ends at the
    // terminator and not at the full array size.
    return out.data();
}

// Runs the full check for a request with exactly one header value. The array lives until the call
// returns, which is long enough for the span of values.
AuthResult check_one(const AuthKeyProvider& provider, std::string_view value) {
    const std::array<std::string_view, 1> values{value};
    return check_api_key(&provider, values);
}

TEST(PhcParse, ReadsEveryField) {
    const auto phc = parse_phc(kRefArgon2idShort);
    ASSERT_TRUE(phc);
    EXPECT_EQ(phc->variant, Argon2Variant::Argon2id);
    // The text gives the version in decimal: v=19 is 0x13.
    EXPECT_EQ(phc->version, 0x13u);
    EXPECT_EQ(phc->m_cost, 64u);
    EXPECT_EQ(phc->t_cost, 2u);
    EXPECT_EQ(phc->parallelism, 1u);
    EXPECT_EQ(std::string(phc->salt.begin(), phc->salt.end()), "0123456789abcdef");
    // The hash length comes from the text and is not fixed: 27 base64 characters carry 162 bits,
    // which is 20 whole bytes and 2 spare bits.
    EXPECT_EQ(phc->hash.size(), 20u);

    // Without a v field the hash counts as version 0x10, the Argon2 version from before the field
    // existed.
    const auto unversioned = parse_phc("$argon2i$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yKu3VvxpnGuioOMo");
    ASSERT_TRUE(unversioned);
    EXPECT_EQ(unversioned->variant, Argon2Variant::Argon2i);
    EXPECT_EQ(unversioned->version, 0x10u);
}

TEST(PhcParse, AcceptsValidArgon2TheVerifierCannotCompute) {
    // Well-formed but beyond libsodium: these must parse (500 is for broken
    // configuration only) and then fail verification (401).
    for (const char* text : {
             // Each entry leaves libsodium's range in one way: the variant, version 16, four
             // lanes, an 8-byte salt where 16 are required, a 12-byte hash where 16 is the
             // minimum, and Argon2i with one pass where at least three are needed.
             kRefArgon2d,
             "$argon2id$v=16$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc",
             "$argon2id$v=19$m=4096,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc",
             "$argon2id$v=19$m=4096,t=3,p=1$c29tZXNhbHQ$yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc",
             "$argon2id$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yKu3VvxpnGuioOMo",
             "$argon2i$v=19$m=4096,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc",
         }) {
        SCOPED_TRACE(text);
        const auto phc = parse_phc(text);
        ASSERT_TRUE(phc);
        EXPECT_FALSE(verify_key(*phc, kRefKey));
        // Same outcome through the whole check: a hash that parses but cannot be computed refuses
        // the key and is not reported as a server error.
        EXPECT_EQ(check_one(AuthKeyProvider{text}, kRefKey), AuthResult::Unauthorized);
    }
}

TEST(PhcParse, RejectsMalformedText) {
    // Valid parts that the cases below damage one at a time: 22 characters for a 16-byte salt and
    // 43 for a 32-byte hash.
    const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";
    const std::string hash = "yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc";
    const std::string params = "$m=4096,t=3,p=1$";
    struct Case {
        const char* why;
        std::string text;
    };
    // Some limits by number: m must be at least 8 times p, so 15 fails for p=2. 4294967296 is
    // 2^32, one more than 32 bits hold. Adding "AB" makes 45 characters, one over a multiple of 4,
    // which no byte count produces. The salt's last character carries 4 spare bits that must be
    // zero; "g" (32) has them clear, "h" (33) does not.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"no leading dollar", "argon2id$v=19" + params + salt + "$" + hash},
        {"unknown algorithm", "$scrypt$v=19" + params + salt + "$" + hash},
        {"algorithm case", "$Argon2id$v=19" + params + salt + "$" + hash},
        {"hash missing", "$argon2id$v=19" + params + salt},
        {"hash empty", "$argon2id$v=19" + params + salt + "$"},
        {"salt and hash missing", "$argon2id$v=19$m=4096,t=3,p=1"},
        {"params missing", "$argon2id$v=19$" + salt + "$" + hash},
        {"trailing field", "$argon2id$v=19" + params + salt + "$" + hash + "$"},
        {"padding present", "$argon2id$v=19" + params + salt + "==$" + hash},
        {"bad base64 char", "$argon2id$v=19" + params + salt + "$" + hash.substr(1) + "!"},
        {"urlsafe alphabet", "$argon2id$v=19" + params + salt + "$yKu3VvxpnGuioOMoo23yIk-ovTMwsjQzEGrIn1aXYmc"},
        {"impossible b64 length", "$argon2id$v=19" + params + salt + "$" + hash + "AB"},
        {"non-canonical tail bits", "$argon2id$v=19" + params + "MDEyMzQ1Njc4OWFiY2RlZh$" + hash},
        {"params reordered", "$argon2id$v=19$t=3,m=4096,p=1$" + salt + "$" + hash},
        {"extra param", "$argon2id$v=19$m=4096,t=3,p=1,data=YWJj$" + salt + "$" + hash},
        {"missing param", "$argon2id$v=19$m=4096,t=3$" + salt + "$" + hash},
        {"empty value", "$argon2id$v=19$m=,t=3,p=1$" + salt + "$" + hash},
        {"leading zero", "$argon2id$v=19$m=04096,t=3,p=1$" + salt + "$" + hash},
        {"signed value", "$argon2id$v=19$m=+4096,t=3,p=1$" + salt + "$" + hash},
        {"blank in params", "$argon2id$v=19$m=4096, t=3,p=1$" + salt + "$" + hash},
        {"t zero", "$argon2id$v=19$m=4096,t=0,p=1$" + salt + "$" + hash},
        {"p zero", "$argon2id$v=19$m=4096,t=3,p=0$" + salt + "$" + hash},
        {"m below 8p", "$argon2id$v=19$m=15,t=3,p=2$" + salt + "$" + hash},
        {"m beyond 32 bits", "$argon2id$v=19$m=4294967296,t=3,p=1$" + salt + "$" + hash},
        {"huge number", "$argon2id$v=19$m=4096,t=99999999999999999999999999,p=1$" + salt + "$" + hash},
        {"bad version", "$argon2id$v=x" + params + salt + "$" + hash},
        {"salt below 8 bytes", "$argon2id$v=19" + params + "YWJjZGVmZw$" + hash},
        {"hash below 4 bytes", "$argon2id$v=19" + params + salt + "$YWJj"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_phc(c.text)) << c.why << ": " << c.text;
        // A hash we cannot read is a broken configuration, not a bad request
        // (the empty text means no key at all, see NoConfiguredKeyRefusesEveryKey).
        if (!c.text.empty()) {
            // Goes through the public check as well, with a usable header, so that the stored hash
            // is what decides.
            EXPECT_EQ(check_one(AuthKeyProvider{c.text}, kRefKey), AuthResult::InternalError) << c.why;
        }
    }
}

TEST(VerifyKey, MatchesReferenceImplementation) {
    // The short entry has a 20-byte hash, so verify_key has to compute as many bytes as the stored
    // hash has, not a fixed 32.
    for (const char* text : {kRefArgon2id, kRefArgon2i, kRefArgon2idShort}) {
        SCOPED_TRACE(text);
        const auto phc = parse_phc(text);
        ASSERT_TRUE(phc);
        EXPECT_TRUE(verify_key(*phc, kRefKey));
        // One letter in another case and one missing letter: close misses must fail like any other
        // wrong key.
        EXPECT_FALSE(verify_key(*phc, "correct horsE"));
        EXPECT_FALSE(verify_key(*phc, "correct hors"));
    }
}

TEST(VerifyKey, AcceptsLibsodiumHashesOfBothVariants) {
    for (const int alg : {crypto_pwhash_ALG_ARGON2I13, crypto_pwhash_ALG_ARGON2ID13}) {
        const auto text = libsodium_hash("s3cret", alg);
        SCOPED_TRACE(text);
        const auto phc = parse_phc(text);
        ASSERT_TRUE(phc);
        EXPECT_TRUE(verify_key(*phc, "s3cret"));
        // A trailing space is part of the key and is not trimmed.
        EXPECT_FALSE(verify_key(*phc, "s3cret "));
    }
}

TEST(VerifyKey, TamperedHashOrSaltFails) {
    auto phc = parse_phc(kRefArgon2id);
    ASSERT_TRUE(phc);
    // Each change is made on its own copy of the parsed fields, so every check has exactly one
    // thing wrong.
    auto bad_hash = *phc;
    bad_hash.hash.back() ^= 1;
    EXPECT_FALSE(verify_key(bad_hash, kRefKey));
    auto bad_salt = *phc;
    bad_salt.salt.front() ^= 1;
    EXPECT_FALSE(verify_key(bad_salt, kRefKey));
    // The stored hash was made with t=3. Computing with 4 gives other bytes, which shows that the
    // parsed cost really enters the calculation.
    auto bad_cost = *phc;
    bad_cost.t_cost = 4;
    EXPECT_FALSE(verify_key(bad_cost, kRefKey));
}

TEST(PresentedKey, FollowsTheHeaderPattern) {
    struct Case {
        std::string value;
        // nullopt means the value is refused outright, which is different from presenting an empty
        // key.
        std::optional<std::string> key;
    };
    // The prefix is "Bearer" with a capital B and one space. A value without exactly that start is
    // taken whole as the key, so "Bearerabc" stays as it is. A line feed anywhere refuses the
    // value.
    const std::vector<Case> cases = {
        {"Bearer abc", "abc"},
        {"abc", "abc"},
        {"Bearer  abc", " abc"},            // only one space belongs to the prefix
        {"Bearer Bearer abc", "Bearer abc"},  // only one prefix is removed
        {"bearer abc", "bearer abc"},
        {"Bearerabc", "Bearerabc"},
        {"Bearer ", ""},
        {"Bearer", "Bearer"},
        {"", ""},
        {"abc\r", "abc\r"},                 // '.' excludes only the line feed
        {"abc\ndef", std::nullopt},
        {"\n", std::nullopt},
        {"Bearer abc\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = presented_key(c.value);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.key) << c.value;
    }
}

TEST(CheckApiKey, HeaderValues) {
    const AuthKeyProvider provider{kRefArgon2id};
    struct Case {
        std::vector<std::string_view> values;
        AuthResult want;
    };
    // A request must carry exactly one value: none is refused, and so are two, even when both are
    // right. With two spaces after "Bearer" the second stays in the key, which then no longer
    // matches.
    const std::vector<Case> cases = {
        {{"Bearer correct horse"}, AuthResult::Ok},
        {{"correct horse"}, AuthResult::Ok},
        {{"Bearer  correct horse"}, AuthResult::Unauthorized},
        {{"bearer correct horse"}, AuthResult::Unauthorized},
        {{"Bearercorrect horse"}, AuthResult::Unauthorized},
        {{"Bearer correct horse\n"}, AuthResult::Unauthorized},
        {{""}, AuthResult::Unauthorized},
        {{}, AuthResult::Unauthorized},
        {{"correct horse", "correct horse"}, AuthResult::Unauthorized},
        {{"Bearer correct horse", "wrong"}, AuthResult::Unauthorized},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_api_key(&provider, c.values), c.want)
            << (c.values.empty() ? "<none>" : std::string(c.values.front()));
    }
}

TEST(CheckApiKey, EmptyValuePresentsTheEmptyKey) {
    const AuthKeyProvider empty_hash{kRefEmptyKey};
    EXPECT_EQ(check_one(empty_hash, ""), AuthResult::Ok);
    EXPECT_EQ(check_one(empty_hash, "Bearer "), AuthResult::Ok);
    // No storage behind it at all (found by fuzzing: a null password reached libsodium).
    EXPECT_EQ(check_one(empty_hash, std::string_view{}), AuthResult::Ok);
    // A single space is a key of one character, not an empty one.
    EXPECT_EQ(check_one(empty_hash, " "), AuthResult::Unauthorized);
}

TEST(CheckApiKey, NoConfiguredKeyRefusesEveryKey) {
    const AuthKeyProvider none{""};
    for (const char* value : {"", "Bearer ", "anything"})
        EXPECT_EQ(check_one(none, value), AuthResult::Unauthorized) << value;
}

TEST(CheckApiKey, MissingProviderIsInternalError) {
    const std::array<std::string_view, 1> values{"correct horse"};
    EXPECT_EQ(check_api_key(nullptr, values), AuthResult::InternalError);
    // The provider is looked at before the header: without one, even a request with no values gets
    // InternalError and not Unauthorized.
    EXPECT_EQ(check_api_key(nullptr, {}), AuthResult::InternalError);
}

TEST(CheckApiKey, HeaderCheckedBeforeStoredHash) {
    // With a broken configuration, a request without a usable header still gets 401.
    const AuthKeyProvider broken{"not a hash"};
    EXPECT_EQ(check_api_key(&broken, {}), AuthResult::Unauthorized);
    EXPECT_EQ(check_one(broken, "a\nb"), AuthResult::Unauthorized);
    // The header is usable here, so the check gets as far as the stored text and fails on that.
    EXPECT_EQ(check_one(broken, "correct horse"), AuthResult::InternalError);
}

TEST(CheckApiKey, HugeHeaderValueIsJustAWrongKey) {
    const AuthKeyProvider provider{kRefArgon2id};
    // The key is 1 << 20, or 1048576, characters long. Length alone must not lead to
    // InternalError.
    std::string huge = "Bearer " + std::string(1 << 20, 'x');
    EXPECT_EQ(check_one(provider, huge), AuthResult::Unauthorized);
    // With a line feed as its last character the value presents no key at all, so it is refused at
    // the header step, before the stored hash matters.
    huge.back() = '\n';
    EXPECT_EQ(check_one(provider, huge), AuthResult::Unauthorized);
}

}  // namespace
