#pragma once
// Holds a view's repainting (BeginBatch) for a scope and resumes it at the end, also
// when a step inside the scope throws. For the line view and the row view alike.

namespace tarvex {

template <typename View>
class UpdateBatch {
 public:
  explicit UpdateBatch(View& view) : view_(view) { view_.BeginBatch(); }
  ~UpdateBatch() { view_.EndBatch(); }
  UpdateBatch(const UpdateBatch&) = delete;
  UpdateBatch& operator=(const UpdateBatch&) = delete;

 private:
  View& view_;
};

}  // namespace tarvex
