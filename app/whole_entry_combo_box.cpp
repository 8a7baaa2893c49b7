#include "whole_entry_combo_box.h"

#include <QStyle>
#include <QStyleOptionComboBox>

#include <algorithm>

namespace {

// The width that shows each entry of the list whole, and the text it shows
// while it has none.
int WidthForEntries(const QComboBox* list) {
    const QFontMetrics metrics = list->fontMetrics();
    int text = list->count() == 0 ? metrics.horizontalAdvance(list->placeholderText()) : 0;
    for (int i = 0; i < list->count(); ++i)
        text = std::max(text, metrics.horizontalAdvance(list->itemText(i)));
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.frame = true;
    // A pixel of slack against rounding, as the style's own size hint has.
    int width = list->style()
                    ->sizeFromContents(QStyle::CT_ComboBox, &option,
                                       QSize(text + 2, metrics.height()), list)
                    .width();
    // Some styles (a style sheet's borders) leave the text less room than the
    // size they ask for: widened until the text field holds the text.
    option.rect = QRect(0, 0, width, std::max(list->height(), metrics.height()));
    const int field =
        list->style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list)
            .width();
    return width + std::max(0, text + 2 - field);
}

} // namespace

QSize WholeEntryComboBox::sizeHint() const {
    return {WidthForEntries(this), QComboBox::sizeHint().height()};
}

QSize WholeEntryComboBox::minimumSizeHint() const {
    return sizeHint();
}
