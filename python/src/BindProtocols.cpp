// Multi-party protocols: ProtocolType, Protocol, InitProtocol,
// DecryptProtocol, ProtocolMessageVector and ProtocolMessage.

#include "PyTilecrypt.h"

#include "BoundVector.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/DecryptProtocol.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/impl/Protocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"

namespace tilecrypt::pybindings {

namespace {

using MessageVector = std::vector<ProtocolMessage>;

} // namespace

// Registers the protocol types on m. Protocol is registered before InitProtocol and
// DecryptProtocol because pybind11 looks up each listed base class when a derived class is created
// and fails if that base is not yet known. For the same reason Printable must already be
// registered when this runs.
void bindProtocol(py::module_& m)
{
  // export_values also copies both values to module scope, so PROTOCOL_INIT can be used without
  // the ProtocolType prefix. get_protocol_type on a protocol or on a message returns these values.
  py::enum_<ProtocolType>(m, "ProtocolType", "An enum specifying the protocol type.")
    .value("PROTOCOL_INIT", PROTOCOL_INIT)
    .value("PROTOCOL_DECRYPT", PROTOCOL_DECRYPT)
    .export_values();

  // All three protocol classes use std::shared_ptr as their holder. pybind11 requires a derived
  // class to use the same holder type as its base, so a change here must also be made in
  // InitProtocol and DecryptProtocol.
  py::class_<Protocol, Printable, std::shared_ptr<Protocol>>(
    m, "Protocol", "A Protocol for Multi-Party operations between multiple parties.")
    .def(
      "execute_next_round",
      [](Protocol& p, py::object output, const MessageVector& input) {
        // A list is not filled in place; only the bound vector type is.
        if (!py::isinstance<MessageVector>(output))
          throw py::type_error("output_messages must be a ProtocolMessageVector");
        // The isinstance check above means this cast yields a reference to the vector stored
        // inside the Python object, not a converted copy. Because of that, the messages
        // executeNextRound writes stay visible to the caller after the call returns.
        MessageVector& out = output.cast<MessageVector&>();
        bool res = p.executeNextRound(out, input);
        // This call follows the round, so it runs over the messages executeNextRound has just put
        // into out. The round's boolean result is held in res until it has run.
        boundvector::keepItemContextsAlive(output, out);
        return res;
      },
      py::arg("output_messages"),
      py::arg("input_messages"),
      R"doc(
      Runs the current round with the given input messages and leaves in
      output_messages the messages this party sends in the round. Returns
      whether the round received all the messages it needed.

      :param output_messages: Filled in place.
      :type output_messages: ProtocolMessageVector
      :param input_messages: The messages received for this round.
      :type input_messages: ProtocolMessageVector
      )doc")
    .def("needs_another_round",
         &Protocol::needsAnotherRound,
         "Returns whether rounds remain to be run.")
    .def("get_current_round",
         &Protocol::getCurrentRound,
         "Returns the number of the round that the next execute_next_round "
         "runs (starts at 1).")
    .def("get_total_number_of_rounds",
         &Protocol::getTotalNumberOfRounds,
         "Returns the number of rounds of this protocol.")
    .def("get_roles",
         &Protocol::getRoles,
         "Returns this party's roles in the protocol, as a set of MultiPartyRole "
         "values (integers).")
    .def("is_role",
         &Protocol::isRole,
         py::arg("role"),
         "Returns whether this party has the given role.\n\n:param role: The role.")
    .def("is_input_message_valid_for_current_round",
         &Protocol::isInputMessageValidForCurrentRound,
         py::arg("input_message"),
         "Returns whether the message is a valid input of the current round.")
    .def("get_protocol_type",
         &Protocol::getProtocolType,
         "Returns the protocol type of this protocol.")
    .def("reset_protocol",
         &Protocol::resetProtocol,
         "Prepares the protocol for another use, from round 1.")
    .def("set_verbosity",
         &Protocol::setVerbosity,
         py::arg("verbosity"),
         "Sets the level at which each round prints the protocol's state.");

  // keep_alive<1, 2> ties the lifetime of the Python HeContext argument to the new protocol, since
  // the protocol is built from a reference to that context. Without it, dropping the context in
  // Python could leave the protocol referring to a destroyed object.
  py::class_<InitProtocol, Protocol, std::shared_ptr<InitProtocol>>(
    m, "InitProtocol", "Protocol for initialization of multi-party setting.")
    .def(py::init<HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "Joint key-generation protocol over the party's context.\n\n"
         ":param he: The context.");

  // pybind11 tries the three set_input overloads in the order they are registered and calls the
  // first whose argument converts. An input of none of the three types raises TypeError. Which
  // get_output_* method applies depends on which of these overloads was used.
  py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>>(
    m, "DecryptProtocol", "Protocol for multi-party decryption.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "Joint decryption protocol over the party's context.\n\n"
         ":param he: The context.")
    .def("set_plaintext_aggregator_id",
         &DecryptProtocol::setPlaintextAggregatorId,
         py::arg("id"),
         "Sets the ID of the party that receives the decrypted result in the "
         "next run (see MultiPartyRole.MP_PLAINTEXT_AGGREGATOR).")
    .def("get_plaintext_aggregator_id",
         &DecryptProtocol::getPlaintextAggregatorId,
         "Returns the ID of the plaintext aggregator; -1 until set.")
    .def("set_input",
         py::overload_cast<const EncryptedData&>(&DecryptProtocol::setInput),
         py::arg("input"),
         "Sets the encrypted input to decrypt; this party becomes the "
         "ciphertext holder.")
    .def("set_input",
         py::overload_cast<const CTileTensor&>(&DecryptProtocol::setInput),
         py::arg("input"),
         "Sets the encrypted input to decrypt; this party becomes the "
         "ciphertext holder.")
    .def("set_input",
         py::overload_cast<const CTile&>(&DecryptProtocol::setInput),
         py::arg("input"),
         "Sets the encrypted input to decrypt; this party becomes the "
         "ciphertext holder.")
    .def(
      "get_output_vector_double_tensor",
      [](const DecryptProtocol& p) {
        // Builds one numpy array per decrypted item, in the order the protocol keeps them. An
        // empty output vector yields an empty list.
        py::list res;
        // getOutputVectorDoubleTensorCPtr yields pointers, hence the dereference before each
        // conversion.
        for (const auto& t : p.getOutputVectorDoubleTensorCPtr())
          res.append(doubleTensorToNumpy(*t));
        return res;
      },
      "Returns the decrypted output when the input was EncryptedData: one "
      "array per item.")
    .def(
      "get_output_double_tensor",
      [](const DecryptProtocol& p) { return doubleTensorToNumpy(p.getOutputDoubleTensor()); },
      "Returns the decrypted output when the input was a CTileTensor.")
    .def(
      "get_output_vector_double",
      [](const DecryptProtocol& p) { return vectorToNumpy(p.getOutputVectorDouble()); },
      "Returns the decrypted output when the input was a CTile.");
}

// Registers the message vector type and the message class. The vector is bound under the name
// ProtocolMessageVector, the type that execute_next_round requires for its output argument.
void bindProtocolMessage(py::module_& m)
{
  bindVectorOfViews<ProtocolMessage>(
    m, "ProtocolMessageVector", "A vector (list) of ProtocolMessage objects.");

  // Messages also use a std::shared_ptr holder, and Saveable must already be registered as their
  // base. keep_alive<1, 2> keeps the context alive for as long as the message, since an empty
  // message is constructed from it.
  py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>>(
    m, "ProtocolMessage", "A message in a multi-party protocol.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "An empty message of the context's backend, to be filled by "
         "loading.\n\n:param he: The context.")
    .def("get_protocol_type",
         &ProtocolMessage::getProtocolType,
         "Returns the type of the protocol that the message belongs to.")
    .def("get_source_participant_id",
         &ProtocolMessage::getSourceParticipantId,
         "Returns the ID of the party that created the message.")
    .def("get_destination_role",
         &ProtocolMessage::getDestinationRole,
         "Returns the role of the parties that are to receive the message.")
    .def("get_to_be_received_on_round",
         &ProtocolMessage::getToBeReceivedOnRound,
         "Returns the round in which the destination is to receive the message.")
    .def("get_metadata_as_string",
         &ProtocolMessage::getMetadataAsString,
         py::arg("single_line"),
         "Returns the message's metadata as text, on several lines or, with "
         "single_line, in one line.");
}

} // namespace tilecrypt::pybindings
