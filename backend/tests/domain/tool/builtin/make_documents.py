#!/usr/bin/env python3
"""Writes the document fixtures of the file tool tests into the folder given as argument.

DOCX, XLSX and PDF come from independent writers (python-docx, openpyxl, reportlab); Debian has
no presentation writer, so the PPTX is put together from its XML parts, with the slide order of
the presentation differing from the order of the slide files."""
import os
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

# --- DOCX: headings, a skipped empty paragraph, a table of three rows -------------------------
import docx

d = docx.Document()
d.add_heading("Quarterly Report", level=1)
d.add_paragraph("  Revenue grew.  ")
d.add_paragraph("")
d.add_heading("Details", level=2)
t = d.add_table(rows=3, cols=2)
for r, row in enumerate([("Name", "Value"), ("alpha", "1"), ("beta", "2")]):
    for c, text in enumerate(row):
        t.cell(r, c).text = text
d.save(os.path.join(out, "report.docx"))
docx.Document().save(os.path.join(out, "empty.docx"))

# --- XLSX: two sheets with data, an empty sheet between them, sparse cells --------------------
import openpyxl

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sales"
ws["A1"] = "item"
ws["B1"] = "qty"
ws["A2"] = "apple"
ws["B2"] = 3
ws["B3"] = 2.5
ws["D5"] = "far"
ws["A6"] = True
wb.create_sheet("Blank")
other = wb.create_sheet("Notes")
other["B2"] = "only cell"
wb.save(os.path.join(out, "book.xlsx"))

# --- PDF: text, a blank page, text; and a PDF with blank pages only ---------------------------
from reportlab.pdfgen import canvas

c = canvas.Canvas(os.path.join(out, "pages.pdf"))
c.drawString(72, 720, "First page text")
c.showPage()
c.showPage()  # blank
c.drawString(72, 720, "Third page text")
c.showPage()
c.save()
c = canvas.Canvas(os.path.join(out, "blank.pdf"))
c.showPage()
c.showPage()
c.save()

with open(os.path.join(out, "fake.pdf"), "w") as f:
    f.write("This is plain text pretending to be a PDF.\n")

# --- PPTX ---------------------------------------------------------------------------------------
P = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" ' \
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ' \
    'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'


def shape(paragraphs):
    ps = "".join(
        "<a:p>" + "".join(f"<a:r><a:t>{run}</a:t></a:r>" for run in para) + "</a:p>"
        for para in paragraphs)
    return ("<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"t\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
            "<p:spPr/><p:txBody><a:bodyPr/>" + ps + "</p:txBody></p:sp>")


def table(rows):
    trs = "".join(
        "<a:tr h=\"1\">" + "".join(
            f"<a:tc><a:txBody><a:bodyPr/><a:p><a:r><a:t>{cell}</a:t></a:r></a:p></a:txBody></a:tc>"
            if cell else "<a:tc><a:txBody><a:bodyPr/><a:p/></a:txBody></a:tc>"
            for cell in row) + "</a:tr>"
        for row in rows)
    return ("<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"3\" name=\"tbl\"/><p:cNvGraphicFramePr/>"
            "<p:nvPr/></p:nvGraphicFramePr><p:xfrm/><a:graphic>"
            "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">"
            "<a:tbl><a:tblGrid><a:gridCol w=\"1\"/><a:gridCol w=\"1\"/></a:tblGrid>" + trs +
            "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>")


def slide(shapes):
    return (f"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><p:sld {P}><p:cSld><p:spTree>"
            "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>"
            + "".join(shapes) + "</p:spTree></p:cSld></p:sld>")


group = "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"5\" name=\"g\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>" \
        "<p:grpSpPr/>" + shape([["grouped text"]]) + "</p:grpSp>"
slides = {
    # file name -> content; the presentation shows slide2.xml first
    "slide1.xml": slide([shape([["Second", " slide"], [""], ["  more  "]])]),
    "slide2.xml": slide([shape([["Opening"]]), table([["h1", "h2"], ["", ""], ["x", "y"]])]),
    "slide3.xml": slide([group]),
}
order = ["slide2.xml", "slide1.xml", "slide3.xml"]
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide"
with zipfile.ZipFile(os.path.join(out, "deck.pptx"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
               "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
               "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
               "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>"
               + "".join(f"<Override PartName=\"/ppt/slides/{n}\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>" for n in slides)
               + "</Types>")
    z.writestr("_rels/.rels",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"ppt/presentation.xml\"/></Relationships>")
    ids = "".join(f"<p:sldId id=\"{256 + i}\" r:id=\"rId{10 + i}\"/>" for i, _ in enumerate(order))
    z.writestr("ppt/presentation.xml",
               f"<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:presentation {P}><p:sldIdLst>{ids}</p:sldIdLst>"
               "<p:sldSz cx=\"9144000\" cy=\"6858000\"/></p:presentation>")
    rels = "".join(f"<Relationship Id=\"rId{10 + i}\" Type=\"{REL}\" Target=\"slides/{n}\"/>" for i, n in enumerate(order))
    z.writestr("ppt/_rels/presentation.xml.rels",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               + rels + "</Relationships>")
    for n, content in slides.items():
        z.writestr("ppt/slides/" + n, content)
