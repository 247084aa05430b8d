#ifndef TESTS_BOOTSTRAP_BOOTSTRAPTESTUTILS_H
#define TESTS_BOOTSTRAP_BOOTSTRAPTESTUTILS_H

// Reference numbers of the modular reduction (written by
// tools/make_bootstrap_fixtures.py) and the small mockup context of the
// bootstrap tests.

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

namespace tilecrypt::boottest {

struct Case
{
  std::vector<std::string> header; // the key line's words after the key
  std::vector<long double> coefs, points, values, t, y, out;
};

struct Fixture
{
  std::map<int, std::vector<long double>> sin, cos;
  std::vector<Case> cheb, poly, mod;
};

inline std::vector<long double> numbers(std::istringstream& in)
{
  std::vector<long double> res;
  std::string w;
  while (in >> w)
    res.push_back(std::strtold(w.c_str(), nullptr));
  return res;
}

inline const Fixture& fixture()
{
  static const Fixture f = [] {
    Fixture res;
    std::ifstream file(std::string(TILECRYPT_TESTS_SOURCE_DIR) +
                       "/data/bootstrap/reduction.txt");
    std::string line;
    std::vector<Case>* current = nullptr;
    while (std::getline(file, line)) {
      std::istringstream in(line);
      std::string key;
      in >> key;
      if (key == "sin" || key == "cos") {
        int n;
        in >> n;
        (key == "sin" ? res.sin : res.cos)[n] = numbers(in);
      } else if (key == "cheb" || key == "poly" || key == "mod") {
        current = key == "cheb" ? &res.cheb : key == "poly" ? &res.poly : &res.mod;
        current->emplace_back();
        std::string w;
        while (in >> w)
          current->back().header.push_back(w);
      } else if (current != nullptr) {
        Case& c = current->back();
        std::vector<long double> v = numbers(in);
        if (key == "coefs") c.coefs = v;
        else if (key == "points") c.points = v;
        else if (key == "values") c.values = v;
        else if (key == "t") c.t = v;
        else if (key == "y") c.y = v;
        else if (key == "out") c.out = v;
      }
    }
    return res;
  }();
  return f;
}

// 8 slots, 40 chain indexes: deep enough for every configuration. Scale 2^40
// (a mockup context keeps 1 otherwise), below which coefficients are
// negligible.
inline MockupContext& mockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto h = std::make_shared<MockupContext>();
    h->init(HeConfigRequirement::insecure(8, 40, 40, 10));
    h->setDefaultScale(1099511627776.0);
    return h;
  }();
  return *he;
}

// Points spread over the slots: slot i holds points[i % size].
inline std::vector<double> spread(const std::vector<long double>& points, int slots)
{
  std::vector<double> res(static_cast<size_t>(slots));
  for (size_t i = 0; i < res.size(); ++i)
    res[i] = static_cast<double>(points[i % points.size()]);
  return res;
}

} // namespace tilecrypt::boottest

#endif
