"""Tests of web/scripts/outline_text.py: texts of an art source become paths
that sit where the text would, with its paint and its width rules kept."""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from fontTools.pens.boundsPen import ControlBoundsPen
from fontTools.svgLib.path import parse_path

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "web", "scripts", "outline_text.py")
FONT = os.path.join(REPO, "web", "public", "fonts", "AnekBangla-VariableFont_wdth_wght.ttf")
NS = "{http://www.w3.org/2000/svg}"


def svg(body, width=400, height=60):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}">'
            f"<!-- editor note -->{body}</svg>")


class OutlineText(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_outline(self, source_text):
        source = os.path.join(self.dir.name, "in.svg")
        out = os.path.join(self.dir.name, "out.svg")
        with open(source, "w") as f:
            f.write(source_text)
        result = subprocess.run([sys.executable, SCRIPT, FONT, source, out],
                                capture_output=True, text=True)
        return result, out

    def outlined(self, body):
        result, out = self.run_outline(svg(body))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            text = f.read()
        return text, ET.fromstring(text)

    @staticmethod
    def bounds(path):
        pen = ControlBoundsPen(None)
        parse_path(path.get("d"), pen)
        return pen.bounds  # xMin, yMin, xMax, yMax

    def test_text_becomes_path_keeping_paint_and_dropping_font_attributes(self):
        text, root = self.outlined(
            '<g font-family="Anek Bangla" font-weight="700"><text x="10" y="40" font-size="20" '
            'fill="#df0202" fill-opacity=".5">DO NOT DISCONNECT</text></g>')
        self.assertNotIn("<text", text)
        self.assertNotIn("font-", text)
        self.assertNotIn("editor note", text)
        paths = root.findall(f".//{NS}path")
        self.assertEqual(len(paths), 1)
        self.assertEqual(paths[0].get("fill"), "#df0202")
        self.assertEqual(paths[0].get("fill-opacity"), ".5")
        x_min, y_min, x_max, y_max = self.bounds(paths[0])
        # Capitals stand on the baseline and reach about 0.64 em above it.
        self.assertAlmostEqual(y_max, 40, delta=0.6)
        self.assertAlmostEqual(40 - y_min, 0.64 * 20, delta=1.0)
        self.assertGreater(x_min, 10)

    def test_anchor_and_length_place_the_run(self):
        # (attributes, expected left edge, expected right edge); side bearings
        # of the first and last letter (stretched along with the run) leave some slack.
        cases = [
            ('x="200" text-anchor="middle"', None, None),
            ('x="300" text-anchor="end"', None, 300),
            ('x="50" textLength="250" lengthAdjust="spacingAndGlyphs"', 50, 300),
            ('x="200" text-anchor="middle" textLength="100" lengthAdjust="spacingAndGlyphs"', 150, 250),
        ]
        for attributes, left, right in cases:
            with self.subTest(attributes=attributes):
                _, root = self.outlined(
                    f'<text {attributes} y="40" font-family="Anek Bangla" font-size="20">HOLD THE MENU</text>')
                x_min, _, x_max, _ = self.bounds(root.find(f".//{NS}path"))
                if left is not None:
                    self.assertAlmostEqual(x_min, left, delta=3.5)
                if right is not None:
                    self.assertAlmostEqual(x_max, right, delta=3.5)
                if left is None and right is None:
                    self.assertAlmostEqual((x_min + x_max) / 2, 200, delta=2)

    def test_weight_and_stretch_change_the_outline(self):
        widths = {}
        for weight, stretch in [(100, 100), (800, 100), (800, 75), (800, 125)]:
            _, root = self.outlined(
                f'<text x="0" y="40" font-family="Anek Bangla" font-size="20" font-weight="{weight}" '
                f'font-stretch="{stretch}%">FRET NECK</text>')
            x_min, _, x_max, _ = self.bounds(root.find(f".//{NS}path"))
            widths[(weight, stretch)] = x_max - x_min
        self.assertGreater(widths[(800, 100)], widths[(100, 100)])
        self.assertLess(widths[(800, 75)], widths[(800, 100)])
        self.assertGreater(widths[(800, 125)], widths[(800, 100)])

    def test_nested_text_is_refused_rather_than_dropped(self):
        result, _ = self.run_outline(svg('<text x="0" y="20">A<tspan>B</tspan></text>'))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not supported", result.stderr)


if __name__ == "__main__":
    unittest.main()
