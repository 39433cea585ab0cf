// The page's rule that keeps the words of pictures of text undrawn outside
// forced colours (styles.css): without it jsdom would read them beside the
// pictures' own text alternatives.
const sheet = document.createElement("style");
sheet.textContent = ".forced-words { display: none; }";
document.head.appendChild(sheet);
