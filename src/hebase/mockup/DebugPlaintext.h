#ifndef SRC_HEBASE_MOCKUP_DEBUGPLAINTEXT_H
#define SRC_HEBASE_MOCKUP_DEBUGPLAINTEXT_H

#include <memory>

#include "hebase/AbstractPlaintext.h"

namespace tilecrypt {

class DebugContext;

/// The plaintext of a debug context: one plaintext of each inner context.
/// Changes go to the first, then to the second; queries are answered by the
/// first.
class DebugPlaintext : public AbstractPlaintext
{
public:
  DebugPlaintext(const DebugContext& he,
                 std::shared_ptr<AbstractPlaintext> p1,
                 std::shared_ptr<AbstractPlaintext> p2);

  /// Copies both inner plaintexts.
  DebugPlaintext(const DebugPlaintext& src);
  ~DebugPlaintext() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The first inner plaintext's body directly followed by the second's.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

  AbstractPlaintext& getP1() const { return *p1; }
  AbstractPlaintext& getP2() const { return *p2; }

private:
  const DebugContext& debugHe;
  std::shared_ptr<AbstractPlaintext> p1;
  std::shared_ptr<AbstractPlaintext> p2;
};

} // namespace tilecrypt

#endif
