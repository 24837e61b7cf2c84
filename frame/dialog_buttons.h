#pragma once
#include <QHBoxLayout>
#include <QPushButton>

// The "Ok" and "Cancel" row of the task dialogs, right-aligned, Ok the default.
// Cancel rejects the dialog; the caller connects Ok.
inline QHBoxLayout* MakeOkCancelRow(QDialog* dialog, QPushButton** okOut) {
    auto* row = new QHBoxLayout;
    auto* ok = new QPushButton(QStringLiteral("Ok"), dialog);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setAutoDefault(false);
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    *okOut = ok;
    return row;
}
