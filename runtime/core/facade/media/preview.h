#pragma once

struct QavraVideoOutput;

namespace qavra::facade {

/// The input whose camera is shown in an output's view. The output knows its preview owner only as this, so that the
/// output needs nothing of the input's.
class PreviewOwner {
 public:
  /// The output has lost its view, and the preview is to stop showing in it.
  virtual void drop_preview_view(const QavraVideoOutput& output) = 0;
  /// The output is going.
  virtual void drop_preview(const QavraVideoOutput& output) = 0;
  /// The input, as the application and the log know it.
  virtual const void* handle() const = 0;

 protected:
  ~PreviewOwner() = default;
};

}  // namespace qavra::facade
