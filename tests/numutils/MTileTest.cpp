/*
 * Tests MTile, a tile holding complex message values, against FourSlotContext, whose only working
 * parts are its four slots and fixed answers. One test covers storing values and the slot limit.
 * The other checks that the listed ciphertext-style operations, saving, and loading by class name
 * each throw runtime_error with the text "not implemented".
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/MTile.h"

using namespace tilecrypt;

namespace {

// A context of four slots that offers only what message tiles use.
class FourSlotContext : public HeContext
{
public:
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override
  {
    return false;
  }
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override
  {
    return nullptr;
  }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override
  {
    return nullptr;
  }
  std::shared_ptr<AbstractEncoder> getEncoder() const override
  {
    return nullptr;
  }
  bool hasSecretKey() const override { return false; }
  // The four slots set the limit that MTile::set checks.
  int slotCount() const override { return 4; }
  int getTopChainIndex() const override { return 0; }
  int getSecurityLevel() const override { return 0; }
  std::string getLibraryName() const override { return "TEST"; }
  std::string getSchemeName() const override { return "MESSAGES"; }
  bool publicFunctionsSupported(const PublicFunctions&) const override
  {
    return true;
  }
};

// ADD_FAILURE records a missing throw without leaving the helper. Only runtime_error is caught, so
// any other exception type fails the test outright.
void expectNotImplemented(const std::function<void()>& f, const char* what)
{
  try {
    f();
    ADD_FAILURE() << what << " did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not implemented") << what;
  }
}

} // namespace

TEST(MTileTest, HoldsMessageValues)
{
  FourSlotContext he;
  MTile m(he);
  EXPECT_EQ(m.getClassNameImpl(), "MTile");
  // slotCount counts the values held, not the context's four slots: 0 before set, 3 after.
  EXPECT_EQ(m.slotCount(), 0);
  m.set({{1, 0}, {2, 0}, {3, -1}});
  EXPECT_EQ(m.slotCount(), 3);
  EXPECT_EQ(m.getCurrentDevice(), std::make_pair(DEVICE_CPU, 0));
  // toDevice has no effect; the tile stays on CPU 0.
  m.toDevice(DEVICE_GPU, 0);
  EXPECT_EQ(m.getCurrentDevice(), std::make_pair(DEVICE_CPU, 0));

  // More values than slots are refused and the old values stay.
  try {
    // Five values exceed the context's four slots.
    m.set(std::vector<std::complex<double>>(5));
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("vals.size() <= he.slotCount()"),
              std::string::npos);
  }
  EXPECT_EQ(m.slotCount(), 3);
}

TEST(MTileTest, UnsupportedOperationsThrow)
{
  FourSlotContext he;
  MTile m(he);
  expectNotImplemented([&] { m.getChainIndex(); }, "getChainIndex");
  expectNotImplemented([&] { m.setChainIndex(1); }, "setChainIndex");
  expectNotImplemented([&] { m.reduceChainIndex(); }, "reduceChainIndex");
  expectNotImplemented([&] { m.getScale(); }, "getScale");
  expectNotImplemented([&] { m.setScale(2); }, "setScale");
  expectNotImplemented([&] { m.clone(); }, "clone");
  expectNotImplemented([&] { m.cloneSharedPtr(); }, "cloneSharedPtr");
  expectNotImplemented([&] { m.getEstimatedMemoryUsageBytes(); }, "memory");
  expectNotImplemented([&] { m.rotate(1); }, "rotate");
  expectNotImplemented([&] { m.getContextId(); }, "getContextId");

  std::ostringstream out;
  expectNotImplemented([&] { m.save(out); }, "save");

  std::stringstream saved;
  // A stream holding only a header with class name MTile makes Saveable::load throw "not
  // implemented".
  SaveableHeader("MTile", he.getContextId()).save(saved);
  expectNotImplemented([&] { Saveable::load(he, saved); }, "load by class name");
}
