#pragma once
// Holds a view's repainting (BeginUpdate) for a scope and resumes it at the end, also
// when a step inside the scope throws. For the memo and the list view alike.

namespace tarvex {

template <typename View>
class UpdateBatch {
 public:
  explicit UpdateBatch(View& view) : view_(view) { view_.BeginUpdate(); }
  ~UpdateBatch() { view_.EndUpdate(); }
  UpdateBatch(const UpdateBatch&) = delete;
  UpdateBatch& operator=(const UpdateBatch&) = delete;

 private:
  View& view_;
};

}  // namespace tarvex
