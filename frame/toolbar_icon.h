#pragma once
#include <QIcon>
#include <QRgb>
#include <QString>

// A toolbar picture as the programs draw them: a 32 x 32 rounded tile of one
// colour with a white glyph.
QIcon ToolBarIcon(QRgb colour, const QString& glyph);
