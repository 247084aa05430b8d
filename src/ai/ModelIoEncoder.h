#ifndef SRC_AI_MODELIOENCODER_H
#define SRC_AI_MODELIOENCODER_H

namespace tilecrypt {

/// Encrypts model inputs and decrypts model outputs. Today it offers the
/// input count check shared with the plain models.
class ModelIoEncoder
{
public:
  /// Throws unless given equals required.
  static void validateNumInputs(int given, int required);
};

} // namespace tilecrypt

#endif
