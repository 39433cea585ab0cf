#!/usr/bin/env python3
"""Turns the <text> elements of an art source into outlines and writes a compact SVG.

Usage: outline_text.py <variable-font.ttf> <source.svg> <out.svg>

The page shows its images through <img>, where an SVG cannot reach the page's
web fonts, and rsvg-convert would otherwise pick whatever fonts the machine has.
So every text of an art source is drawn as a path from the Anek Bangla variable
font: the output looks the same everywhere.

Supported on <text> (or inherited from an ancestor): x, y, font-size,
font-weight (100-800), font-stretch (percent, 75-125), letter-spacing,
text-anchor (start|middle|end), textLength (with lengthAdjust
spacingAndGlyphs: the run is squeezed or stretched to that width), and every
paint attribute, which the path keeps. Text is set on one line with the
font's pair kerning; no other shaping is needed for the Latin texts of the page.
"""
import re
import sys
import xml.etree.ElementTree as ET

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

SVG_NS = "http://www.w3.org/2000/svg"
ET.register_namespace("", SVG_NS)
ET.register_namespace("xlink", "http://www.w3.org/1999/xlink")

FONT_ATTRS = ("font-family", "font-size", "font-weight", "font-stretch", "letter-spacing",
              "text-anchor", "textLength", "lengthAdjust")
WEIGHT_NAMES = {"normal": 400, "bold": 700}


def number(text):
    return float(re.sub(r"(px|%)$", "", text.strip()))


class Shaper:
    def __init__(self, path):
        self.font = TTFont(path)
        self.cmap = self.font.getBestCmap()
        self.units = self.font["head"].unitsPerEm
        self.kerning = self._pair_kerning()
        self._glyph_sets = {}

    def _pair_kerning(self):
        """Pair adjustments (XAdvance of the first glyph) of the GPOS 'kern' feature."""
        pairs = {}
        if "GPOS" not in self.font:
            return pairs
        gpos = self.font["GPOS"].table
        lookup_ids = set()
        for record in gpos.FeatureList.FeatureRecord:
            if record.FeatureTag == "kern":
                lookup_ids.update(record.Feature.LookupListIndex)
        for index in sorted(lookup_ids):
            for sub in gpos.LookupList.Lookup[index].SubTable:
                if getattr(sub, "ExtSubTable", None) is not None:
                    sub = sub.ExtSubTable
                if not hasattr(sub, "PairSet") and not hasattr(sub, "Class1Record"):
                    continue
                coverage = sub.Coverage.glyphs
                if sub.Format == 1:
                    for first, pair_set in zip(coverage, sub.PairSet):
                        for rec in pair_set.PairValueRecord:
                            adv = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                            if adv:
                                pairs.setdefault((first, rec.SecondGlyph), adv)
                elif sub.Format == 2:
                    class1 = sub.ClassDef1.classDefs
                    class2 = sub.ClassDef2.classDefs
                    seconds_by_class = {}
                    for glyph, cls in class2.items():
                        seconds_by_class.setdefault(cls, []).append(glyph)
                    for first in coverage:
                        row = sub.Class1Record[class1.get(first, 0)]
                        for cls, rec in enumerate(row.Class2Record):
                            adv = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                            if not adv or cls == 0:
                                continue
                            for second in seconds_by_class.get(cls, []):
                                pairs.setdefault((first, second), adv)
        return pairs

    def glyph_set(self, weight, stretch):
        key = (weight, stretch)
        if key not in self._glyph_sets:
            self._glyph_sets[key] = self.font.getGlyphSet(location={"wght": weight, "wdth": stretch})
        return self._glyph_sets[key]

    def outline(self, text, x, y, size, weight, stretch, spacing, anchor, length):
        glyphs = self.glyph_set(weight, stretch)
        scale = size / self.units
        names = [self.cmap.get(ord(ch), ".notdef") for ch in text]
        # Pen positions in font units, then the run's width in pixels.
        positions, pen = [], 0.0
        for i, name in enumerate(names):
            positions.append(pen)
            pen += glyphs[name].width
            if i + 1 < len(names):
                pen += self.kerning.get((name, names[i + 1]), 0)
                pen += spacing / scale
        width = pen * scale
        x_scale = scale
        if length is not None and width > 0:
            x_scale = scale * length / width
            width = length
        if anchor == "middle":
            x -= width / 2
        elif anchor == "end":
            x -= width
        svg_pen = SVGPathPen(glyphs, ntos=lambda v: f"{v:.1f}".rstrip("0").rstrip("."))
        for name, pos in zip(names, positions):
            transform = (x_scale, 0, 0, -scale, x + pos * x_scale, y)
            glyphs[name].draw(TransformPen(svg_pen, transform))
        return svg_pen.getCommands()


def inherited(element, parents, name):
    while element is not None:
        if name in element.attrib:
            return element.attrib[name]
        element = parents.get(element)
    return None


def outline_document(shaper, root):
    parents = {child: parent for parent in root.iter() for child in parent}
    for text in [e for e in root.iter() if e.tag == f"{{{SVG_NS}}}text"]:
        if len(text):
            raise SystemExit(f"outline_text: <text> with child elements is not supported: {text.text!r}")
        get = lambda name, default=None: inherited(text, parents, name) or default
        weight_text = get("font-weight", "400")
        weight = WEIGHT_NAMES.get(weight_text) or number(weight_text)
        length = text.get("textLength")
        d = shaper.outline(
            text.text or "",
            x=number(text.get("x", "0")), y=number(text.get("y", "0")),
            size=number(get("font-size", "16")), weight=weight,
            stretch=number(get("font-stretch", "100%")),
            spacing=number(get("letter-spacing", "0")), anchor=get("text-anchor", "start"),
            length=number(length) if length else None)
        parent = parents[text]
        path = ET.Element(f"{{{SVG_NS}}}path")
        for name, value in text.attrib.items():
            if name not in FONT_ATTRS and name not in ("x", "y"):
                path.set(name, value)
        path.set("d", d)
        path.tail = text.tail
        parent[list(parent).index(text)] = path
    # Font attributes left on groups mean nothing to a document without text.
    for element in root.iter():
        for name in FONT_ATTRS:
            element.attrib.pop(name, None)


def compact(root):
    """Drops comments, titles meant for editors and layout whitespace."""
    for element in root.iter():
        if element.text is not None and not element.text.strip():
            element.text = None
        if element.tail is not None and not element.tail.strip():
            element.tail = None
    return ET.tostring(root, encoding="unicode", short_empty_elements=True)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    font_path, source, out = sys.argv[1:]
    shaper = Shaper(font_path)
    tree = ET.parse(source)  # ElementTree drops comments while parsing
    root = tree.getroot()
    outline_document(shaper, root)
    with open(out, "w", encoding="utf-8") as f:
        f.write(compact(root) + "\n")


if __name__ == "__main__":
    main()
