#ifndef SRC_HEBASE_UTILS_PRINTOPTIONS_H
#define SRC_HEBASE_UTILS_PRINTOPTIONS_H

namespace tilecrypt {

/// Process-wide settings of the debug prints.
struct PrintOptions
{
  /// Number of leading elements printed of an array.
  int numPrintedElements = 4;
  /// Number of additional trailing elements printed of an array.
  int numPrintedLastElements = 1;
  /// When false, complex values are printed by their real part only.
  bool printComplexNumbers = true;
  /// When false, numbers are printed in fixed-point form; when true, in the
  /// stream's general form.
  bool useScientificNotation = true;
  /// Precision of printed floating-point numbers.
  int precision = 3;
  /// Width of one element when tables of numbers are printed.
  int tableCellWidth = 5;
  /// When other than 1, some ciphertext prints also show the values
  /// multiplied by this factor.
  double factor = 1.0;
  /// When true, some ciphertext prints also print the ciphertext itself.
  bool printEncryptedContent = false;
  /// When true, tile-tensor prints add a demonstration of the tiles.
  bool ttDemoTiles = false;
  /// When true, printComplexArray writes each element's index and ":".
  bool printElementIndices = false;
};

/// The process-wide print options.
PrintOptions& getPrintOptions();

} // namespace tilecrypt

#endif
