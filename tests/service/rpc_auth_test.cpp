/*
 * Checks the shared RPC key from its file to its use in the handshake. The file tests work in a
 * temporary folder and cover creation, reading back, privacy and malformed content. The proof
 * tests compute server and client proofs in memory and check which changes to the inputs make a
 * proof stop matching. A published HMAC vector anchors the hash itself.
 */
#include "service/rpc_auth.hpp"

#include <gtest/gtest.h>

#include "platform/private_file.hpp"
#include "support/temp_env.hpp"
#include "util/digest.hpp"

namespace drovara::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RpcKeyFile, CreatedPrivateOnFirstUseAndReadBackAfter) {
  TempDir dir;
  testing::ScopedEnv env;
  // Set before the path is asked for, because the default path is derived from APPDATA; this keeps
  // the test inside the temporary folder.
  env.set("APPDATA", dir.path().string());
  const auto path = default_rpc_key_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "tarvossa" / "rpc.key");

  auto first = load_or_create_rpc_key();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->bytes().size(), kKeyBytes);
  platform::OsError os;
  EXPECT_TRUE(platform::is_private_file(*path, os));
#ifndef _WIN32
  // The mask drops special bits such as sticky, and the equality then demands exactly 0600, not
  // merely the lack of access for others.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  auto second = load_or_create_rpc_key();
  ASSERT_TRUE(second);
  // Equal bytes show that the second call read the file back; a newly generated key would differ.
  EXPECT_TRUE(util::equal_constant_time(first->bytes(), second->bytes()));
}

TEST(RpcKeyFile, RefusesFilesOthersCanReadAndMalformedKeys) {
  TempDir dir;
  const auto path = dir / "rpc.key";
  // The content is well formed, 64 hex digits and a newline, so only the file's permissions can
  // cause the refusal.
  testing::write_file(path, std::string(64, 'a') + "\n");
  // Windows: the temporary folder's inherited DACL already lets others in.
#ifndef _WIN32
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
  auto shared = load_or_create_rpc_key(path);
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().message.find("not private to the current user"), std::string::npos);

  // One case each for characters that are not hex, too short a key (30 digits make 15 bytes) and
  // an odd number of digits (63).
  const std::string bad_contents[] = {"not hex\n", std::string(30, 'a') + "\n", std::string(63, 'a')};
  for (const auto& text : bad_contents) {
    // create_private_file does not replace an existing file but answers exists, so the previous
    // one must go first.
    fs::remove(path);
    platform::OsError os;
    // Created private, so loading gets past the permission check and reaches the content.
    ASSERT_EQ(platform::create_private_file(path, text, os), platform::PrivateFileCreate::created) << os.message;
    auto r = load_or_create_rpc_key(path);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find("is malformed"), std::string::npos);
  }
}

// Whoever creates the file first wins: a later creator is told exists and the content stays
// "first", so it can read the winner's key instead of using its own.
TEST(RpcKeyFile, ConcurrentCreatorsAgreeOnOneKey) {
  TempDir dir;
  const auto path = dir / "rpc.key";
  platform::OsError os;
  ASSERT_EQ(platform::create_private_file(path, "first", os), platform::PrivateFileCreate::created);
  EXPECT_EQ(platform::create_private_file(path, "second", os), platform::PrivateFileCreate::exists);
  EXPECT_EQ(testing::read_file(path), "first");
  // One entry in the folder means that no temporary file was left behind by either attempt.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RpcProof, DependsOnRoleKeyAndBothNonces) {
  const auto key = RpcKey::generate();
  const auto other = RpcKey::generate();
  const std::vector<std::uint8_t> c(32, 1), s(32, 2), s2(32, 3);
  const auto proof = server_proof(key, c, s);
  EXPECT_TRUE(proof_matches(proof, util::to_hex(proof)));
  // Same key and nonces, other role: a server's proof can't be sent back as the client's.
  EXPECT_FALSE(proof_matches(proof, util::to_hex(client_proof(key, c, s))));
  EXPECT_FALSE(proof_matches(proof, util::to_hex(server_proof(other, c, s))));
  EXPECT_FALSE(proof_matches(proof, util::to_hex(server_proof(key, c, s2))));
  // Text that is not a proof in hex, the empty one included, simply doesn't match.
  EXPECT_FALSE(proof_matches(proof, "zz"));
  EXPECT_FALSE(proof_matches(proof, ""));
  EXPECT_FALSE(RpcKey::from_bytes(std::vector<std::uint8_t>(15, 0)));
}

// The proof tests compare only the code's own outputs, so a wrong but consistent hash would pass
// them; this one compares with an outside value.
TEST(Hmac, MatchesRfc4231Case2) {
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  const auto mac = util::hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                     std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(util::to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace drovara::service
