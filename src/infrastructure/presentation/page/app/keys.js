// The keyboard: Esc does the first thing that applies, in the order of ESC;
// Ctrl with a letter (and without Shift) runs a page shortcut.

const ESC = {
  hangupQuestion: 10, // close the hang-up question
  accountDelete: 20, // close the account-delete question
  contactDelete: 30, // close the contact-delete question
  contentModal: 40, // nothing at all while a content modal is open
  callSheets: 50, // close the transfer or key-pad sheet
  quickReplies: 60, // close the banner's quick replies
  thread: 70, // close the open conversation
  contact: 80, // close the open contact
  askHangup: 90, // over a live call, ask whether to hang up
};

const escapeSteps = []; // {order, fn}; fn answers true when it acted

function escapeStep(order, fn) {
  escapeSteps.push({ order, fn });
  escapeSteps.sort((a, b) => a.order - b.order);
}

function onEscape() {
  for (const step of escapeSteps) {
    try {
      if (step.fn()) return true;
    } catch (e) {
      console.error(e);
    }
  }
  return false;
}

escapeStep(ESC.hangupQuestion, () => {
  if (!veilOpen($('confirmVeil'))) return false;
  closeHangupQuestion();
  return true;
});
escapeStep(ESC.contentModal, () => contentModalOpen());
escapeStep(ESC.askHangup, () => {
  if (!callScreenShown()) return false;
  askHangup();
  return true;
});

const SHORTCUT_KEYS = ['m', 'h', 't', 'r', 'd', 'k'];
const shortcuts = Object.create(null);

function shortcut(letter, fn) {
  if (!SHORTCUT_KEYS.includes(letter)) throw new Error('shortcut: no page shortcut on ' + letter);
  shortcuts[letter] = fn;
}

function onKeyDown(e) {
  if (e.isComposing) return;
  if (e.key === 'Escape') {
    if (onEscape()) e.preventDefault();
    return;
  }
  if (!e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return;
  const letter = e.key.toLowerCase();
  if (!SHORTCUT_KEYS.includes(letter)) return;
  e.preventDefault();
  if (shortcuts[letter]) shortcuts[letter]();
}
