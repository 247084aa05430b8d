// Private set intersection for federated learning: CTileTensorVector,
// RtsPsiManager (a client) and AggregatorPsiManager.
//
// The managers refer to their two contexts; each keeps the Python objects of
// both alive. Every returned tile tensor keeps its own context alive.

#include "PyTilecrypt.h"

#include "BoundVector.h"

#include <limits>
#include <string>

#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"

namespace tilecrypt::pybindings {

namespace {

/// One integer of an id, secret or mapping argument, within T's range. Only
/// integers are taken: a float or a bool is refused rather than rounded.
template <typename T>
T integerItem(py::handle item, const char* name)
{
  // bool is tested first because True and False are int subclasses and pass PyIndex_Check.
  // PyFloat_Check also catches numpy float scalars, which derive from float. Any other object
  // without __index__ is refused here too, so 2.0 or "2" raise TypeError rather than being
  // converted.
  if (PyBool_Check(item.ptr()) || PyFloat_Check(item.ptr()) ||
      !PyIndex_Check(item.ptr()))
    throw py::type_error(std::string(name) + " must hold integers only, not " +
                         py::str(py::type::of(item)).cast<std::string>());
  // PyNumber_Index returns a new reference, which reinterpret_steal takes over. On failure it
  // returns null with a Python error already set, and error_already_set carries that error back to
  // Python.
  py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
  if (!value)
    throw py::error_already_set();
  // The range test uses Python integers, so a value of any size is compared without overflowing.
  // For T = uint8_t, 256 fails value > hi and -1 fails value < lo; both raise ValueError naming
  // the argument and the bounds 0 to 255.
  const py::int_ lo(0);
  // The maximum of T is widened to unsigned long long before building hi. For uint64_t that is
  // 18446744073709551615, so uids and mapping accept up to 2^64-1.
  const py::int_ hi(static_cast<unsigned long long>(std::numeric_limits<T>::max()));
  if (value < lo || value > hi)
    throw py::value_error(std::string(name) + " holds " +
                          py::str(value).cast<std::string>() +
                          ", outside 0 to " +
                          std::to_string(std::numeric_limits<T>::max()));
  // After the range test the value lies in 0 to the maximum of T, so converting to unsigned long
  // long and then to T leaves it unchanged.
  return static_cast<T>(value.cast<unsigned long long>());
}

/// The elements of an integer numpy array (any shape, row-major order) or
/// of a list or tuple of integers, each checked to fit T.
template <typename T>
std::vector<T> integerVector(py::handle obj, const char* name)
{
  // Both kinds of source are first turned into one Python list, so every element goes through
  // integerItem and its checks in the same loop.
  py::list items;
  if (py::isinstance<py::array>(obj)) {
    py::array a = py::reinterpret_borrow<py::array>(obj);
    // dtype kind 'i' is signed integer and 'u' is unsigned integer. Bool arrays (kind 'b') and
    // float arrays (kind 'f') are refused before any element is read.
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u')
      throw py::type_error(std::string(name) +
                           " must be an integer array, not of dtype " +
                           py::str(a.dtype()).cast<std::string>());
    // ravel flattens in row-major order and tolist turns each element into a Python int, so [[1,
    // 2], [3, 4]] becomes [1, 2, 3, 4]. Negative entries of a signed array are then refused by
    // integerItem.
    py::object flat = a.attr("ravel")().attr("tolist")();
    items = py::list(flat);
  } else if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    // Only list and tuple are accepted here; sets, generators and other iterables fall through to
    // the TypeError below.
    items = py::list(py::reinterpret_borrow<py::object>(obj));
  } else {
    throw py::type_error(std::string(name) +
                         " must be an integer numpy array or a list of ints");
  }
  std::vector<T> res;
  res.reserve(items.size());
  for (py::handle item : items)
    res.push_back(integerItem<T>(item, name));
  return res;
}

/// A new Python CTileTensor owning t, keeping its context alive.
py::object tensorObject(CTileTensor t)
{
  // The tensor is first moved into a new Python-owned object, because keepOwnContextAlive works on
  // that Python object rather than on t.
  py::object obj = py::cast(std::move(t));
  keepOwnContextAlive(obj);
  return obj;
}

/// A client manager that also remembers its two contexts, on which the
/// bindings build the tensors it returns.
struct RtsClient : RtsPsiManager
{
  // The two references are bound to the same contexts given to the base constructor. The bindings
  // build their output tensors on psiHe and flHe, so those tensors live on the manager's own
  // contexts.
  RtsClient(const HeContext& psi,
            const HeContext& fl,
            uint8_t rtsId,
            const std::vector<uint64_t>& uids,
            const DoubleTensor& data,
            const std::vector<uint64_t>& clientsSecret,
            uint8_t uidBits)
    : RtsPsiManager(psi, fl, rtsId, uids, data, clientsSecret, uidBits),
      psiHe(psi),
      flHe(fl)
  {}
  // These are references, not copies, so each context must outlive the manager. From Python this
  // is handled by keep_alive<1, 2> and keep_alive<1, 3> on the constructor.
  const HeContext& psiHe;
  const HeContext& flHe;
};

/// The aggregator, with its FL context.
struct Aggregator : AggregatorPsiManager
{
  // Only the FL context is remembered, because rearrange_indicator_vector, the only aggregator
  // method bound here that builds a tensor, builds its result on it.
  Aggregator(const HeContext& psi, const HeContext& fl)
    : AggregatorPsiManager(psi, fl), flHe(fl)
  {}
  const HeContext& flHe;
};

} // namespace

// CTileTensorVector is registered here, alongside the client, because multiply_indicator_vectors
// takes its masked_indicator_vectors argument as a vector of tile tensors.
void bindRtsPsiManager(py::module_& m)
{
  bindVectorOfViews<CTileTensor>(m, "CTileTensorVector",
                                 "A vector (list) of CTileTensor objects.");

  // No holder is given, so RtsClient is held by std::unique_ptr, matching the unique_ptr that the
  // constructor's factory returns.
  py::class_<RtsClient>(
    m, "RtsPsiManager", "Client side of the PSI for federated learning module.")
    .def(py::init([](const HeContext& psiHe, const HeContext& flHe,
                     uint8_t rtsId, py::handle uids, const NumpyIn<double>& data,
                     py::handle clientsSecret, uint8_t uidBits) {
           // All arguments are converted before the manager is built, so a UID outside 0 to 2^64-1
           // or a non-integer secret raises while no manager exists yet. The contexts are taken by
           // reference, hence the two keep_alive policies below.
           return std::make_unique<RtsClient>(
             psiHe, flHe, rtsId, integerVector<uint64_t>(uids, "uids"),
             numpyToDoubleTensor(data),
             integerVector<uint64_t>(clientsSecret, "clients_secret"), uidBits);
         }),
         py::arg("psi_he"),
         py::arg("fl_he"),
         py::arg("rts_id"),
         py::arg("uids"),
         py::arg("data"),
         py::arg("clients_secret"),
         py::arg("uid_bits") = 64,
         py::keep_alive<1, 2>(),
         py::keep_alive<1, 3>(),
         R"doc(
         Constructs a client manager.

         :param psi_he: The aggregator's context for the PSI algorithm.
         :param fl_he: The aggregator's context for the federated-learning
             algorithm.
         :param rts_id: Unique id of this client (0 to 255).
         :param uids: The unique identifiers of the client's samples: an
             integer numpy array or a list of ints, each 0 to 2^64-1.
         :param data: The client's samples, one row per UID.
         :param clients_secret: A secret of two 64-bit integers shared by all
             clients and unknown to the aggregator. Draw it afresh for every
             run of the protocol from the operating system's secure source
             (for example [secrets.randbits(64), secrets.randbits(64)]),
             share it among the clients out of band and never reuse it.
         :param uid_bits: The maximum width of every UID in bits. Defaults
             to 64.
         )doc")
    .def(
      "insert_to_hash",
      [](RtsClient& mgr) {
        // The output tensor starts empty on the PSI context and insertToHash fills it. It is then
        // moved, not copied, into the returned Python object.
        CTileTensor out(mgr.psiHe);
        mgr.insertToHash(out);
        return tensorObject(std::move(out));
      },
      R"doc(
      The first step run by the client: inserts the client's UIDs into a hash
      table and encrypts it. The result is sent to the aggregator, which
      sends it on to the other clients.
      )doc")
    .def("get_uids_mapping",
         [](const RtsClient& mgr) {
           return vectorToNumpyOf<uint64_t>(mgr.getUidsMapping());
         },
         R"doc(
         Returns the UID mapping: for each UID, in the order given to the
         constructor, the row of the hash table that holds it. The first
         client sends it to the aggregator, which rearranges the indicator
         vectors by it.
         )doc")
    .def("get_uninserted_uids",
         [](const RtsClient& mgr) {
           return vectorToNumpyOf<uint64_t>(mgr.getUninsertedUids());
         },
         R"doc(
         Returns the UIDs that were not inserted into the hash table; a UID
         is left out when every position that the cuckoo hash functions gave
         it collided with another UID.
         )doc")
    .def(
      "generate_indicator_vector",
      [](const RtsClient& mgr, uint8_t sourceRtsId, const CTileTensor& table) {
        // As in insert_to_hash, the result is built on the PSI context. The incoming table and the
        // source id are passed through unchanged.
        CTileTensor out(mgr.psiHe);
        mgr.generateIndicatorVector(sourceRtsId, out, table);
        return tensorObject(std::move(out));
      },
      py::arg("source_rts_id"),
      py::arg("masked_hash_table"),
      R"doc(
      Processes the tile tensor that the aggregator forwarded from another
      client; the result goes back to the aggregator.

      :param source_rts_id: Id of the client that made the hash table.
      :param masked_hash_table: The tile tensor received from the aggregator.
      )doc")
    .def(
      "multiply_indicator_vectors",
      [](const RtsClient& mgr, py::handle ids,
         const std::vector<CTileTensor>& vectors) {
        // From this step on, outputs are built on the FL context rather than the PSI one. Each
        // rtss_ids entry is range-checked as uint8_t, so an id of 256 raises ValueError instead of
        // wrapping to 0.
        CTileTensor out(mgr.flHe);
        mgr.multiplyIndicatorVectors(out, integerVector<uint8_t>(ids, "rtss_ids"),
                                     vectors);
        return tensorObject(std::move(out));
      },
      py::arg("rtss_ids"),
      py::arg("masked_indicator_vectors"),
      R"doc(
      Given the indicator vectors of the other clients, encrypted under the
      FL context's key, returns one indicator vector, the product of all of
      them. It is not masked, must not be shared with the aggregator, and is
      only passed to compaction().

      :param rtss_ids: Ids of the clients that made the indicator vectors
          (integers 0 to 255).
      :param masked_indicator_vectors: The indicator vectors, in the order of
          the ids, as a CTileTensorVector.
      )doc")
    .def(
      "compaction",
      [](const RtsClient& mgr, const CTileTensor& finalVector) {
        // Built on the FL context, the same context as the final indicator vector it takes.
        CTileTensor out(mgr.flHe);
        mgr.compaction(out, finalVector);
        return tensorObject(std::move(out));
      },
      py::arg("final_indicator_vector"),
      R"doc(
      Given the final indicator vector, encrypted under the FL context's
      key, returns a tile tensor of the shape of the client's data whose
      first rows hold the samples in the intersection and whose other rows
      are encryptions of 0.

      :param final_indicator_vector: The result of
          multiply_indicator_vectors().
      )doc")
    .def("set_verbosity",
         &RtsClient::setVerbosity,
         py::arg("verbosity"),
         "Sets the verbosity level")
    .def("get_verbosity", &RtsClient::getVerbosity, "Get the Verbosity level.");
}

void bindAggregatorPsiManager(py::module_& m)
{
  // No holder is given, so Aggregator is held by std::unique_ptr. keep_alive<1, 2> and
  // keep_alive<1, 3> keep both Python contexts alive as long as the aggregator, since it and its
  // base refer to them.
  py::class_<Aggregator>(
    m, "AggregatorPsiManager",
    "Aggregator side of the PSI for federated learning module.")
    .def(py::init<const HeContext&, const HeContext&>(),
         py::arg("psi_he"),
         py::arg("fl_he"),
         py::keep_alive<1, 2>(),
         py::keep_alive<1, 3>(),
         R"doc(
         Constructs a AggregatorPsiManager object.

         :param psi_he: The context of the PSI algorithm.
         :param fl_he: The context of the federated-learning algorithm.
         )doc")
    .def(
      "rearrange_indicator_vector",
      [](const Aggregator& agg, const CTileTensor& indicatorVector,
         py::handle mapping) {
        // The rearranged vector is created on the FL context. Each mapping entry must be an
        // integer from 0 to 2^64-1, or the call raises before rearrangeIndicatorVector runs.
        CTileTensor out(agg.flHe);
        agg.rearrangeIndicatorVector(out, indicatorVector,
                                     integerVector<uint64_t>(mapping, "mapping"));
        return tensorObject(std::move(out));
      },
      py::arg("indicator_vector"),
      py::arg("mapping"),
      R"doc(
      Rearranges the indicator vector produced in the PSI process by the
      mapping sent by the first client, moving it to the FL context.

      :param indicator_vector: The indicator vector to rearrange.
      :param mapping: The mapping by which to rearrange it (an integer numpy
          array or a list of ints).
      )doc")
    .def("set_verbosity",
         &Aggregator::setVerbosity,
         py::arg("verbosity"),
         "Sets the verbosity level.")
    .def("get_verbosity", &Aggregator::getVerbosity, "Get the Verbosity level.");
}

} // namespace tilecrypt::pybindings
