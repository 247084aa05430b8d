#ifndef SRC_MATH_IMPL_TILERECORDINGHOOK_H
#define SRC_MATH_IMPL_TILERECORDINGHOOK_H

namespace tilecrypt {

class HeContext;
class PTile;
class DoubleTensor;
class ComplexTensor;
class TTShape;

/// What tile tensors need of a context that records a circuit instead of
/// computing: ids for the whole cleartext tensors that plaintext tiles are
/// cut from, and the recording of one tile as a cut from such a stored
/// tensor. The recording context implements it; tile-tensor code finds it
/// with find() when the context's isCircuitRecording trait is set, so that
/// this layer never depends on the circuit engine.
class TileRecordingHook
{
public:
  virtual ~TileRecordingHook();

  /// A fresh id for a whole cleartext tensor.
  virtual int drawTensorId() const = 0;

  /// Stores vals under tensorId (the first tensor stored under an id stays)
  /// and makes res stand for tile tileIndex of it, laid out by shape and
  /// encoded at chainIndex, to be cut and encoded when the circuit runs.
  virtual void encodeWithMTile(PTile& res,
                               int tensorId,
                               const DoubleTensor& vals,
                               const TTShape& shape,
                               int tileIndex,
                               int chainIndex) const = 0;
  virtual void encodeWithMTile(PTile& res,
                               int tensorId,
                               const ComplexTensor& vals,
                               const TTShape& shape,
                               int tileIndex,
                               int chainIndex) const = 0;

  /// Opens a block of independent computations: the schedulers may place
  /// each connected part of the operations recorded until
  /// endIndependentBlock on a worker of its own. Returns false, opening
  /// nothing, when such a block is open already (it covers the new one).
  virtual bool startIndependentBlock() const = 0;
  virtual void endIndependentBlock() const = 0;

  /// The hook of a recording context, or null for any other context.
  static const TileRecordingHook* find(const HeContext& he);
};

/// Marks the operations recorded during its lifetime, or until end(), as
/// one block of independent computations when he records a circuit; does
/// nothing on other contexts, nor inside a parallel region (a block is
/// opened and closed by the recording's own thread, around the loops).
class IndependentBlock
{
public:
  explicit IndependentBlock(const HeContext& he);
  ~IndependentBlock();
  IndependentBlock(const IndependentBlock&) = delete;
  IndependentBlock& operator=(const IndependentBlock&) = delete;

  void end();

private:
  const TileRecordingHook* hook = nullptr;
};

} // namespace tilecrypt

#endif
