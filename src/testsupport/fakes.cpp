/*
 * Gives eight fakes the one Journal once every member is built, so a test can read call order
 * across ports from one list.
 */
#include "testsupport/fakes.hpp"



namespace tovu::testsupport {

// ---------------------------------------------------------------- PortFakes

PortFakes::PortFakes() {
  Bus->SetJournal(Journal);
  Sip->SetJournal(Journal);
  Media->SetJournal(Journal);
  Tones->SetJournal(Journal);
  Ring->SetJournal(Journal);
  RecFiles->SetJournal(Journal);
  History->SetJournal(Journal);
  RecordingRepo->SetJournal(Journal);
}

}  // namespace tovu::testsupport
