// The look of the two route buttons: a selected button is filled in its colour with white text,
// an unselected one is outlined in it. Pressing changes only the fill of a selected button.
#pragma once

#include "menubar-app/core/view_tree.h"

namespace qv::app {

// What a renderer draws around a route button's label.
struct RouteButtonBody {
  view::Insets padding;
  view::Color foreground = view::Color::primary;
  view::Color fill = view::Color::clear;
  double fillOpacity = 1;
  // The outline, stroked centred on the edge with butt caps and miter joins (limit 10), undashed.
  view::Color stroke = view::Color::clear;
  double strokeOpacity = 1;
  double strokeWidth = 1;
  double miterLimit = 10;
  // Of the outline and the clip alike; continuous corners.
  double cornerRadius = 6;
  bool operator==(const RouteButtonBody&) const = default;
};

struct RouteButtonStyle {
  static constexpr double kHorizontalPadding = 10;
  static constexpr double kVerticalPadding = 5;
  static constexpr double kCornerRadius = 6;
  static constexpr double kPressedFillOpacity = 0.75;
  static constexpr double kOutlineOpacity = 0.65;

  bool selected = false;
  view::Color color = view::Color::inherited;

  static RouteButtonStyle of(const view::RouteStyle& s) { return {s.selected, s.color}; }

  RouteButtonBody makeBody(bool pressed) const {
    RouteButtonBody b;
    b.padding = {kVerticalPadding, kHorizontalPadding, kVerticalPadding, kHorizontalPadding};
    b.foreground = selected ? view::Color::white : view::Color::primary;
    b.fill = selected ? color : view::Color::clear;
    b.fillOpacity = selected && pressed ? kPressedFillOpacity : 1.0;
    b.stroke = color;
    b.strokeOpacity = selected ? 0.0 : kOutlineOpacity;
    b.cornerRadius = kCornerRadius;
    return b;
  }
};

}  // namespace qv::app
