#ifndef SRC_HEBASE_STORAGE_H
#define SRC_HEBASE_STORAGE_H

#include <memory>
#include <string>

#include "hebase/Buffer.h"

namespace tilecrypt {

class HeContext;
class Saveable;

/// A store of named byte buffers. A Saveable can be saved into one buffer and
/// loaded back by class name; an object of a class that allows storage can be
/// attached to a storage and keep its content in several buffers.
class Storage
{
public:
  virtual ~Storage();

  /// An input buffer over the content stored under name.
  virtual Buffer openForRead(const std::string& name) = 0;

  /// An output buffer whose content will be stored under name.
  virtual Buffer openForWrite(const std::string& name) = 0;

  /// Called exactly once when a buffer of this storage closes.
  virtual void onBufferClose(Buffer& buffer) = 0;

  /// Saves obj into the buffer name.
  void save(Saveable& obj, const std::string& name);

  /// Loads the object held in the buffer name, by the class name in its
  /// header.
  std::shared_ptr<Saveable> load(const HeContext& he, const std::string& name);
};

} // namespace tilecrypt

#endif
