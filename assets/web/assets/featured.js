// The featured page is static; it only shares the layout.
import { startPage } from '/assets/layout.js';

startPage();
