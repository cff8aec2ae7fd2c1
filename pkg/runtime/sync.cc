#include "pkg/runtime/sync.h"

#include <vector>

namespace runtime {

void CondVar::Enqueue(Node* n) {
  std::lock_guard g(mu_);
  n->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  fibers_.fetch_add(1, std::memory_order_relaxed);
}

bool CondVar::Dequeue(Node* n) {
  std::lock_guard g(mu_);
  if (n->notified) return true;
  (n->prev != nullptr ? n->prev->next : head_) = n->next;
  (n->next != nullptr ? n->next->prev : tail_) = n->prev;
  fibers_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void CondVar::notify_one() {
  if (fibers_.load(std::memory_order_acquire) > 0) {
    Ticket t;
    {
      std::lock_guard g(mu_);
      if (Node* n = head_; n != nullptr) {
        head_ = n->next;
        (head_ != nullptr ? head_->prev : tail_) = nullptr;
        n->notified = true;
        fibers_.fetch_sub(1, std::memory_order_relaxed);
        t = n->ticket;
      }
    }
    if (t) {
      Wake(t);
      return;
    }
  }
  threads_.notify_one();
}

void CondVar::notify_all() {
  if (fibers_.load(std::memory_order_acquire) > 0) {
    // A node may go once its notified flag is seen under mu_: the
    // tickets are taken before mu_ is released.
    std::vector<Ticket> tickets;
    {
      std::lock_guard g(mu_);
      for (Node* m = head_; m != nullptr; m = m->next) {
        m->notified = true;
        tickets.push_back(m->ticket);
      }
      fibers_.fetch_sub(tickets.size(), std::memory_order_relaxed);
      head_ = tail_ = nullptr;
    }
    for (const Ticket& t : tickets) Wake(t);
  }
  threads_.notify_all();
}

void Mutex::lock() {
  std::unique_lock l(mu_);
  if (locked_) {
    ++waiting_;
    cv_.wait(l, [this] { return !locked_; });
    --waiting_;
  }
  locked_ = true;
}

void Mutex::unlock() {
  bool wake;
  {
    std::lock_guard l(mu_);
    locked_ = false;
    wake = waiting_ > 0;
  }
  if (wake) cv_.notify_one();
}

}  // namespace runtime
