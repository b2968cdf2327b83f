#pragma once
// Owners for the toolkit's objects, for the desktop sources only: nothing outside src/desktop/
// includes this header. No reference is given back by hand; every object a call hands us is put
// in one of these owners at once.
//
// GObjectPtr<T> holds one reference to a GObject (windows, views, streams, contexts). The
// plain GLib values that are not GObjects (texts, errors, byte buffers, header tables, user
// scripts, variants) are held in GOwned<T, free>, a std::unique_ptr with the type's own free
// function.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace tillhost::desktop::internal {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;

  // Takes over a reference the caller was given: the result of a *_new call or of a getter that
  // hands over ownership. Never a floating one: a new widget is taken with ref().
  [[nodiscard]] static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Takes a reference of its own on an object someone else owns. A floating reference (a widget
  // not yet added anywhere) is sunk, so the holder then owns it.
  [[nodiscard]] static GObjectPtr ref(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : GObjectPtr(ref(other.object_)) {}
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  // Gives the reference back now.
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// One source attached to a main context (a time-out, say), held until it has run or is no longer
// wanted. Letting it go destroys it, so its callback never runs after its holder is gone; a source
// that has already run or been destroyed is let go quietly.
class AttachedSource {
 public:
  AttachedSource() = default;
  // Takes over the reference the caller holds on an attached source.
  explicit AttachedSource(GSource* source) : source_(source) {}
  AttachedSource(const AttachedSource&) = delete;
  AttachedSource& operator=(const AttachedSource&) = delete;
  AttachedSource(AttachedSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  AttachedSource& operator=(AttachedSource&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
  }
  ~AttachedSource() { reset(); }

  void reset() {
    if (GSource* source = std::exchange(source_, nullptr)) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }
  explicit operator bool() const { return source_ != nullptr; }

 private:
  GSource* source_ = nullptr;
};

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* value) const {
    Free(value);
  }
};

template <class T, auto Free>
using GOwned = std::unique_ptr<T, FreeWith<Free>>;

// A text GLib allocated.
using GText = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;

}  // namespace tillhost::desktop::internal
