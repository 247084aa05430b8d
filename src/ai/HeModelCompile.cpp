/*
 * Chooses a profile and a context for a plain model, and drives the file and stream forms of
 * encode and encodeEncrypt. Each form passes encodeFromPlain a lambda that reads a fresh plain
 * model of the kind. encodeFromPlain checks the encryption flag, reads the plain model, compiles
 * it, installs a new owned context with its parameter cache, and encodes. On failure it restores
 * the former context, returns the model to its constructed state and rethrows.
 */
#include <iostream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/PlainModel.h"
#include "circuit/CtxtCacheMem.h"
#include "hebase/HeContext.h"

namespace tilecrypt {

void validateModelEncryptedStatus(const HeRunRequirements& req, bool encrypted)
{
  // For example, calling encodeEncrypt with modelEncrypted false throws "HeModel - encodeEncrypt
  // was called, but given HeRunRequirements has modelEncrypted=false".
  if (req.getModelEncrypted() == encrypted)
    return;
  throw std::runtime_error(
    std::string("HeModel - encode") + (encrypted ? "Encrypt" : "") +
    " was called, but given HeRunRequirements has modelEncrypted=" +
    (req.getModelEncrypted() ? "true" : "false"));
}

std::optional<HeProfile> HeModel::compile(const PlainModel& plain,
                                          const HeRunRequirements& req)
{
  // The optimizer is only given a plain model that has been initialised.
  plain.validateInit();
  HeProfileOptimizer optimizer(plain, req);
  return optimizer.getOptimizedProfile(plain.isVerbose(), std::cout);
}

std::optional<HeProfile> HeModel::compileAndInitOwnedHeContext(
  const PlainModel& plain,
  const HeRunRequirements& req)
{
  std::optional<HeProfile> prof = compile(plain, req);
  if (!prof.has_value())
    throw std::runtime_error("HeModel - was unable to compile a model.");
  std::shared_ptr<HeContext> created = createContext(*prof);
  // The context and its cache are both built before any member changes, so a throw here leaves the
  // model's former context in place.
  auto cache = std::make_shared<circuit::CtxtCacheMem>(*created);
  // createdHeContext owns the context and heContext points into it; the cache is bound to the same
  // context.
  createdHeContext = std::move(created);
  heContext = createdHeContext.get();
  ctxtCache = std::move(cache);
  return prof;
}

void HeModel::encodeFromPlain(const HeRunRequirements& req,
                              bool encrypted,
                              const std::function<void(PlainModel&)>& readPlain,
                              const DTensors& extraInputs)
{
  // These checks come before the plain model is read, so a wrong form or an initialised model
  // fails without any stream or file I/O.
  validateModelEncryptedStatus(req, encrypted);
  validateNotInit();
  std::shared_ptr<PlainModel> plain = getPlainModel();
  readPlain(*plain);
  // The former pointer and owner are kept because compileAndInitOwnedHeContext replaces both.
  // formerCreated also keeps the old owned context alive until it is restored.
  const HeContext* formerContext = heContext;
  std::shared_ptr<HeContext> formerCreated = createdHeContext;
  try {
    std::optional<HeProfile> prof = compileAndInitOwnedHeContext(*plain, req);
    encodeChecked(*plain, *prof, extraInputs, encrypted);
  } catch (...) {
    heContext = formerContext;
    createdHeContext = std::move(formerCreated);
    resetToConstructed();
    throw;
  }
}

void HeModel::encode(const std::vector<std::shared_ptr<std::istream>>& streams,
                     const std::vector<std::string>& formats,
                     const HeRunRequirements& req,
                     const PlainModelHyperParams& hyperParams,
                     const DTensors& extraInputs)
{
  // The lambda captures by reference; it is called before encodeFromPlain returns, so the captured
  // arguments are still alive.
  encodeFromPlain(
    req, false,
    [&](PlainModel& p) { p.init(hyperParams, streams, formats); },
    extraInputs);
}

void HeModel::encode(const std::vector<std::string>& files,
                     const HeRunRequirements& req,
                     const PlainModelHyperParams& hyperParams,
                     const DTensors& extraInputs)
{
  encodeFromPlain(
    req, false, [&](PlainModel& p) { p.initFromFiles(hyperParams, files); },
    extraInputs);
}

void HeModel::encodeEncrypt(
  const std::vector<std::shared_ptr<std::istream>>& streams,
  const std::vector<std::string>& formats,
  const HeRunRequirements& req,
  const PlainModelHyperParams& hyperParams,
  const DTensors& extraInputs)
{
  encodeFromPlain(
    req, true,
    [&](PlainModel& p) { p.init(hyperParams, streams, formats); },
    extraInputs);
}

void HeModel::encodeEncrypt(const std::vector<std::string>& files,
                            const HeRunRequirements& req,
                            const PlainModelHyperParams& hyperParams,
                            const DTensors& extraInputs)
{
  encodeFromPlain(
    req, true, [&](PlainModel& p) { p.initFromFiles(hyperParams, files); },
    extraInputs);
}

} // namespace tilecrypt
