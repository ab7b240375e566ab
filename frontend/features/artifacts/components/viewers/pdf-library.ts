// The PDF engine with its page views and layer styles, loaded on first use. The worker script is
// the copy of the engine's own that the build puts into the export under the engine's version.
// Setting it is an import side effect, so package.json's sideEffects lists this file.
import { Document, Page, pdfjs } from "react-pdf";
import "react-pdf/dist/Page/TextLayer.css";
import "react-pdf/dist/Page/AnnotationLayer.css";

pdfjs.GlobalWorkerOptions.workerSrc = `/vendor/pdf.worker.${pdfjs.version}.min.mjs`;

export { Document, Page };
