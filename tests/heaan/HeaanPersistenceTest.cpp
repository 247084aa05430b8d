#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "HeaanTestUtils.h"
#include "support/ScopedEnv.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/heaan/HeaanCiphertext.h"
#include "hebase/heaan/HeaanEncoder.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace {

using namespace heaantest;
namespace fs = std::filesystem;

// Points the library's temporary directory at a fresh directory of this
// test, so that what is left behind can be counted.
class OwnTempDir
{
public:
  OwnTempDir() : path(FileUtils::createUniqueTempDir()), env("TILECRYPT_TEMP_DIR", path) {}
  ~OwnTempDir() { fs::remove_all(path); }
  size_t entries() const
  {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
  const std::string path;

private:
  testsupport::ScopedEnv env;
};

TEST(HeaanPersistenceTest, contextKeysAndTilesRoundTrip)
{
  OwnTempDir tmp;
  HeaanContext& he = smallContext();
  Encoder enc(he);
  CVec v = testValues(he.slotCount());
  CTile tile(he);
  enc.encodeEncrypt(tile, v, 3);
  tile.multiplyScalar(Complex(0.5, -1.0));

  std::stringstream ctxStream, keyStream, tileStream;
  he.save(ctxStream);
  he.saveSecretKey(keyStream, true);
  tile.save(tileStream);
  EXPECT_EQ(tmp.entries(), 0u);

  std::shared_ptr<HeContext> loaded = loadHeContext(ctxStream);
  EXPECT_EQ(tmp.entries(), 0u);
  ASSERT_NE(std::dynamic_pointer_cast<HeaanContext>(loaded), nullptr);
  EXPECT_FALSE(loaded->hasSecretKey());
  EXPECT_EQ(loaded->getTopChainIndex(), 4);
  EXPECT_EQ(loaded->getSecurityLevel(), 0);
  EXPECT_EQ(loaded->slotCount(), he.slotCount());
  EXPECT_EQ(loaded->getSignature(), std::string(he.getSignature()).replace(
                                      he.getSignature().find("true"), 4, "false"));

  // Public-key encryption in the loaded context; decryption once the seed
  // of the secret key is loaded.
  Encoder loadedEnc(*loaded);
  CTile pk(*loaded);
  loadedEnc.encodeEncrypt(pk, v, -1);
  EXPECT_THROW(loadedEnc.decryptDecodeComplex(pk), std::runtime_error);
  loaded->loadSecretKey(keyStream, true);
  EXPECT_TRUE(loaded->hasSecretKey());
  EXPECT_LT(maxDiff(loadedEnc.decryptDecodeComplex(pk), v), 1e-6);
  std::shared_ptr<CTile> back = loadCTile(*loaded, tileStream);
  EXPECT_EQ(back->getChainIndex(), 2);
  CVec want(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    want[i] = v[i] * Complex(0.5, -1.0);
  EXPECT_LT(maxDiff(loadedEnc.decryptDecodeComplex(*back), want), 1e-6);

  std::stringstream again;
  he.saveSecretKey(again, false);
  EXPECT_THROW(loaded->loadSecretKey(again, false), std::runtime_error);

  // The secret-key file is its owner's alone.
  const std::string keyFile = tmp.path + "/secretkey.bin";
  he.saveSecretKeyToFile(keyFile, false);
  struct stat st;
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::remove(keyFile.c_str());
}

// The offset of the library context file's length: the field n after which
// n bytes and the key pack end the stream.
size_t lengthFieldOffset(const std::string& bytes, size_t keyPackSize)
{
  for (size_t p = 0; p + 4 + keyPackSize <= bytes.size(); ++p) {
    int32_t n;
    std::memcpy(&n, bytes.data() + p, 4);
    if (n > 0 && p + 4 + static_cast<size_t>(n) + keyPackSize == bytes.size())
      return p;
  }
  return std::string::npos;
}

TEST(HeaanPersistenceTest, corruptContextFileLengthsAreRefused)
{
  OwnTempDir tmp;
  HeaanContext& he = smallContext();
  std::stringstream ss, pack;
  he.save(ss);
  he.getKeyPack().save(pack);
  const std::string bytes = ss.str();
  const size_t at = lengthFieldOffset(bytes, pack.str().size());
  ASSERT_NE(at, std::string::npos);

  for (int32_t bad : {-1, INT32_MIN, 1 << 30, INT32_MAX, 12}) {
    SCOPED_TRACE(bad);
    std::string corrupt = bytes;
    std::memcpy(&corrupt[at], &bad, 4);
    std::istringstream in(corrupt);
    HeaanContext ctx;
    EXPECT_ANY_THROW(ctx.load(in));
    EXPECT_FALSE(ctx.isInitialized());
    EXPECT_EQ(tmp.entries(), 0u);
    // The context is still free to be loaded.
    std::istringstream good(bytes);
    ctx.load(good);
    EXPECT_TRUE(ctx.isInitialized());
  }

  // A custom context carries its four parameters: 16 bytes before the
  // library context file that a preset context does not have.
  PresetHeaanContext preset;
  preset.init(HeConfigRequirement(4096, 3, 40, 5, 128));
  std::stringstream ps, ppack;
  preset.save(ps);
  preset.getKeyPack().save(ppack);
  const size_t presetAt = lengthFieldOffset(ps.str(), ppack.str().size());
  HeaanContext& custom = smallContext();
  std::stringstream cs;
  custom.save(cs);
  std::stringstream cheader;
  static_cast<const HeContext&>(custom).HeContext::saveImpl(cheader, custom.getPublicFunctions());
  std::stringstream pheader;
  static_cast<const HeContext&>(preset).HeContext::saveImpl(pheader, preset.getPublicFunctions());
  EXPECT_EQ(at - cheader.str().size(), presetAt - pheader.str().size() + 16);
}

} // namespace
} // namespace tilecrypt
