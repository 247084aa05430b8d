// Real CKKS encryption end to end on the SEAL backend: a context from a
// requirement, encryption, arithmetic on ciphertext tiles, rotation,
// conjugation, saving and loading of the context, the secret key and a tile,
// and decryption.

#include <cmath>
#include <complex>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Directories.h"

using namespace tilecrypt;

namespace {

void show(const std::string& what, const CTile& t, const std::vector<double>& values)
{
  std::cout << std::left << std::setw(28) << what << " chain index " << t.getChainIndex()
            << "  slots:";
  for (int i = 0; i < 4; ++i)
    std::cout << " " << std::fixed << std::setprecision(5) << values[i];
  std::cout << " ..." << std::endl;
}

} // namespace

int main()
{
  // 4096 slots, 128-bit security, two multiplications, 40 fractional and 20
  // integer bits of precision.
  HeConfigRequirement req(4096, 2, 40, 20, 128);
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", req);
  std::cout << "Context " << he->getSignature() << " with " << he->slotCount()
            << " slots, top chain index " << he->getTopChainIndex() << std::endl;

  Encoder enc(*he);
  std::vector<double> x(he->slotCount()), y(he->slotCount());
  for (int i = 0; i < he->slotCount(); ++i) {
    x[i] = 0.5 + 0.25 * std::sin(i);
    y[i] = 1.0 + 0.125 * i / he->slotCount();
  }
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, x);
  enc.encodeEncrypt(b, y);
  show("x", a, enc.decryptDecodeDouble(a));
  show("y", b, enc.decryptDecodeDouble(b));

  CTile sum = a;
  sum.add(b);
  show("x + y", sum, enc.decryptDecodeDouble(sum));

  CTile prod = a;
  prod.multiply(b);
  show("x * y", prod, enc.decryptDecodeDouble(prod));

  CTile sq = prod;
  sq.square();
  show("(x * y)^2", sq, enc.decryptDecodeDouble(sq));

  CTile rot = a;
  rot.rotate(1);
  show("x rotated left by 1", rot, enc.decryptDecodeDouble(rot));

  CTile mixed = sq;
  mixed.add(sum);
  show("(x * y)^2 + (x + y)", mixed, enc.decryptDecodeDouble(mixed));

  std::vector<std::complex<double>> z{{1.0, 2.0}, {-0.5, 0.75}};
  CTile c(*he);
  enc.encodeEncrypt(c, z);
  c.conjugate();
  std::vector<std::complex<double>> zc = enc.decryptDecodeComplex(c);
  std::cout << "conj(1+2i), conj(-0.5+0.75i) = " << zc[0] << ", " << zc[1] << std::endl;

  double maxErr = 0;
  std::vector<double> got = enc.decryptDecodeDouble(mixed);
  for (int i = 0; i < he->slotCount(); ++i) {
    double p = x[i] * y[i];
    maxErr = std::max(maxErr, std::fabs(got[i] - (p * p + x[i] + y[i])));
  }
  std::cout << "largest error of (x * y)^2 + (x + y): " << std::scientific << maxErr << std::endl;

  // Hand the context (public keys only), the secret key (as its seed, in an
  // owner-only file) and a tile to a second context loaded from the files.
  std::filesystem::path dir = getUniqueTempDir();
  std::filesystem::create_directories(dir);
  he->saveToFile((dir / "context.bin").string());
  he->saveSecretKeyToFile((dir / "secret.key").string(), true);
  mixed.saveToFile((dir / "tile.bin").string());

  std::shared_ptr<HeContext> loaded = loadHeContextFromFile((dir / "context.bin").string());
  loaded->loadSecretKeyFromFile((dir / "secret.key").string(), true);
  std::shared_ptr<CTile> back = loadCTileFromFile(*loaded, (dir / "tile.bin").string());
  Encoder loadedEnc(*loaded);
  std::vector<double> again = loadedEnc.decryptDecodeDouble(*back);
  double diff = 0;
  for (size_t i = 0; i < again.size(); ++i)
    diff = std::max(diff, std::fabs(again[i] - got[i]));
  std::cout << "decrypted after save and load, largest difference: " << diff << std::endl;
  std::filesystem::remove_all(dir);
  return maxErr < 1e-4 && diff < 1e-9 ? 0 : 1;
}
