// Distributed CKKS over PALISADE at N = 2^14 (8192 slots, depth 2, 40-bit
// scales, 128-bit security, rotation keys for +-1) with 3 key owners, the
// third being the aggregator: the time of every key-generation round at each
// party, the joint key generation against a single-party key generation with
// the same rotation list, and a joint decryption of one ciphertext (all
// partial decryptions and the fusion) against a single-party decryption in
// the same run. Messages are carried as bytes; the byte handling is timed
// apart. Medians of a few runs, in ms.
//
//   bench_palisade_dckks [--threads=T] [--runs=R]

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/impl/DecryptProtocol.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/palisade/PalisadeCkksContext.h"

using namespace tilecrypt;

namespace {

using Clock = std::chrono::steady_clock;
// Participant ids. Every party's config lists all three as key owners, and each id keys that
// party's context, protocol, inbox and round times in Run.
const std::vector<int> OWNERS = {1, 2, 3};

// Milliseconds from a to b; b is taken after a.
double ms(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy so the caller's order is kept. For an even count it returns the upper of the two
// middle values: {3, 1, 2, 4} sorts to {1, 2, 3, 4} and gives v[2] = 3. Every vector passed in
// gets one entry per run, and runs is at least 1.
double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Used by every party and by the single-party context, so both key generations have the same
// slots, depth, scales and ±1 rotations.
HeConfigRequirement requirement()
{
  HeConfigRequirement req(8192, 2, 40, 10, 128);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, -1};
  return req;
}

// One run: the parties, the protocol each is running, the messages delivered to each for its next
// round, per-round per-party times, and the time spent saving and loading messages.
struct Run
{
  std::map<int, std::unique_ptr<PalisadeCkksContext>> parties;
  std::map<int, std::unique_ptr<Protocol>> protocols;
  std::map<int, std::vector<ProtocolMessage>> inbox;
  // [round][party] ms
  std::map<int, std::map<int, double>> roundMs;
  double transferMs = 0;

  // Context init happens here, outside the timed spans in main. Party 1 is initiator and party 3
  // is aggregator for every party.
  Run()
  {
    for (int id : OWNERS) {
      HeConfigRequirement req = requirement();
      MultiPartyConfig mp;
      mp.participantId = id;
      mp.keyOwnersIds = OWNERS;
      mp.initiatorId = 1;
      mp.aggregatorId = 3;
      req.multiPartyConfig = mp;
      parties[id] = std::make_unique<PalisadeCkksContext>();
      parties[id]->init(req);
    }
  }

  void runAll()
  {
    inbox.clear();
    // The lowest-id protocol's round state drives the loop. Each pass runs every party exactly
    // once, so its round number labels the whole round.
    while (protocols.begin()->second->needsAnotherRound()) {
      const int round = protocols.begin()->second->getCurrentRound();
      std::map<int, std::vector<ProtocolMessage>> outputs;
      // Parties run one after another. Each time covers only that party's round, consuming what it
      // received in the previous round.
      for (auto& [id, p] : protocols) {
        auto t0 = Clock::now();
        p->executeNextRound(outputs[id], inbox[id]);
        roundMs[round][id] = ms(t0, Clock::now());
      }
      auto t0 = Clock::now();
      // Clears the consumed messages so the next round sees only this round's output.
      inbox.clear();
      // Each message is saved once, then loaded, through the receiver's own context, by every
      // other party whose role matches the destination role. The sender never gets its own
      // message.
      for (const auto& [source, messages] : outputs)
        for (const ProtocolMessage& m : messages) {
          std::stringstream bytes;
          m.save(bytes);
          for (auto& [id, p] : protocols)
            if (id != source && p->isRole(m.getDestinationRole())) {
              // A fresh stream per receiver, because loading reads the stream through.
              std::istringstream in(bytes.str());
              inbox[id].push_back(
                *Saveable::loadAndVerifyClass<ProtocolMessage>(*parties.at(id), in, "ProtocolMessage"));
            }
        }
      // main subtracts this from the total so that protocol times exclude byte handling.
      transferMs += ms(t0, Clock::now());
    }
  }
};

} // namespace

int main(int argc, char** argv)
{
  int threads = 1, runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0)
      threads = std::max(1, std::atoi(argv[i] + 10));
    else if (std::strncmp(argv[i], "--runs=", 7) == 0)
      runs = std::max(1, std::atoi(argv[i] + 7));
  }
  // Set before any context exists, so init, rounds and decryption all use it.
  omp_set_num_threads(threads);

  std::map<int, std::map<int, std::vector<double>>> rounds, decryptRounds;
  std::vector<double> jointKeygen, singleKeygen, jointDecrypt, singleDecrypt, transfers;
  for (int r = 0; r < runs; ++r) {
    // Fresh parties each run, so no keys carry over between runs.
    Run run;
    for (auto& [id, he] : run.parties)
      run.protocols[id] = std::make_unique<InitProtocol>(*he);
    auto t0 = Clock::now();
    run.runAll();
    const double total = ms(t0, Clock::now());
    jointKeygen.push_back(total - run.transferMs);
    transfers.push_back(run.transferMs);
    for (const auto& [round, byParty] : run.roundMs)
      for (const auto& [id, t] : byParty)
        rounds[round][id].push_back(t);

    t0 = Clock::now();
    // The single-party time includes its whole init, with the same requirement and rotations.
    PalisadeCkksContext alone;
    alone.init(requirement());
    singleKeygen.push_back(ms(t0, Clock::now()));

    const int n = alone.slotCount();
    std::vector<double> vals(n, 0.25);
    CTile c(*run.parties.at(1));
    Encoder(*run.parties.at(1)).encodeEncrypt(c, vals);
    // Resets protocols, round times and transfer time so the decryption figures are kept apart
    // from key generation.
    run.protocols.clear();
    run.roundMs.clear();
    run.transferMs = 0;
    for (auto& [id, he] : run.parties) {
      auto p = std::make_unique<DecryptProtocol>(*he);
      p->setPlaintextAggregatorId(3);
      run.protocols[id] = std::move(p);
    }
    // Only party 1 is given the ciphertext. The others take part through the messages runAll
    // delivers.
    dynamic_cast<DecryptProtocol&>(*run.protocols.at(1)).setInput(c);
    t0 = Clock::now();
    run.runAll();
    jointDecrypt.push_back(ms(t0, Clock::now()) - run.transferMs);
    for (const auto& [round, byParty] : run.roundMs)
      for (const auto& [id, t] : byParty)
        decryptRounds[round][id].push_back(t);

    // Encryption stays outside the timed span; only the decrypt is timed.
    CTile s(alone);
    Encoder(alone).encodeEncrypt(s, vals);
    PTile p(alone);
    t0 = Clock::now();
    Encoder(alone).decrypt(p, s);
    singleDecrypt.push_back(ms(t0, Clock::now()));
  }
  std::printf("Distributed CKKS over PALISADE, N = 2^14, 3 key owners (aggregator 3), %d thread%s, "
              "median of %d runs, ms\n",
              threads, threads == 1 ? "" : "s", runs);
  std::printf("key generation round | party 1 | party 2 | party 3\n");
  // Every round timed all three parties, so at(1..3) finds each of them.
  for (const auto& [round, byParty] : rounds)
    std::printf("%d | %.1f | %.1f | %.1f\n", round, median(byParty.at(1)), median(byParty.at(2)),
                median(byParty.at(3)));
  std::printf("decryption round | party 1 | party 2 | party 3\n");
  for (const auto& [round, byParty] : decryptRounds)
    std::printf("%d | %.2f | %.2f | %.2f\n", round, median(byParty.at(1)), median(byParty.at(2)),
                median(byParty.at(3)));
  const double jk = median(jointKeygen), sk = median(singleKeygen);
  const double jd = median(jointDecrypt), sd = median(singleDecrypt);
  std::printf("joint key generation (all parties, without message bytes) | %.1f\n", jk);
  std::printf("message bytes (save and load) during key generation | %.1f\n", median(transfers));
  std::printf("single-party key generation, same rotations | %.1f\n", sk);
  std::printf("joint decryption of one ciphertext (all shares and fusion) | %.2f\n", jd);
  std::printf("single-party decryption | %.2f\n", sd);
  std::printf("joint / single decryption | %.2fx\n", jd / sd);
  return 0;
}
