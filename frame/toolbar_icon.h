#pragma once
#include <QIcon>
#include <QRgb>
#include <QString>

// A toolbar picture as the programs draw them: a 32 x 32 rounded tile of one
// colour with a white glyph.
QIcon ToolBarIcon(QRgb colour, const QString& glyph);

// A row of a program's toolbar table: the command, the button's text and its picture.
struct ButtonDef {
    int id;
    const char* text;
    QRgb colour;
    const char* glyph;  // UTF-8
};

// The picture of a toolbar table row.
QIcon ToolBarIcon(const ButtonDef& button);
