// Windows does not have the engine's process yet: until it does, documents
// are converted in the watcher's own process, as before.
#include "watcher/engine.h"

namespace tarnwick {
namespace {

class InProcessEngine : public Engine {
 public:
  void convert(const files::SourceFile& source, const Limits& limits) override { convert_pdf(source, limits); }
};

}  // namespace

std::unique_ptr<Engine> Engine::start() { return std::make_unique<InProcessEngine>(); }

}  // namespace tarnwick
