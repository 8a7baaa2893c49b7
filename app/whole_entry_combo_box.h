// A drop-down list that asks the layout for room to show each entry whole.
#pragma once

#include <QComboBox>

// Its size hint is as wide as its widest entry needs, or, while it holds no
// entry, its placeholder text. Qt's own hint measures the texts' ink rather
// than their advance, and counts the placeholder whatever the list holds: it
// may cut the last pixel of a text, and widens a list of short entries for a
// text it does not show. A change of entries or placeholder is followed by
// updateGeometry(), so that the layout asks again.
class WholeEntryComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};
